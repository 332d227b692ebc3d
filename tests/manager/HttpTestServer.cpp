/*
 * Runs a loopback HTTP server on its own thread that answers one request per connection with the
 * reply scripted for its target, or a 404. The constructor opens the listening socket and a wake
 * pipe before starting the thread. The destructor writes to the pipe so Run leaves its poll, then
 * joins. FLock guards the answer map and the request log, which the test thread and the server
 * thread share.
 */
#include "HttpTestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/Loopback.h"

namespace testkit {

HttpTestServer::HttpTestServer() {
  FListen = ListenOnLoopback("HttpTestServer", FPort);
  // The pipe must exist before the thread starts, because Run polls its read end.
  if (::pipe2(FWake, O_CLOEXEC) != 0) throw std::runtime_error("HttpTestServer: pipe");
  FThread = std::thread([this] { Run(); });
}

HttpTestServer::~HttpTestServer() {
  const char Byte = 1;
  (void)!::write(FWake[1], &Byte, 1);
  FThread.join();
  ::close(FWake[0]);
  ::close(FWake[1]);
}

std::string HttpTestServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(FPort); }

void HttpTestServer::Serve(const std::string& Target, const std::string& Body) {
  Answer(Target, "200 OK", "Content-Type: text/html\r\n", Body);
}

void HttpTestServer::Answer(const std::string& Target, const std::string& Status, const std::string& Headers,
                            const std::string& Body) {
  std::lock_guard<std::mutex> G(FLock);
  FAnswers[Target] = {Status, Headers, Body};
}

std::vector<std::string> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> G(FLock);
  return FRequests;
}

void HttpTestServer::Run() {
  for (;;) {
    pollfd Fds[2] = {{FListen.Get(), POLLIN, 0}, {FWake[0], POLLIN, 0}};
    if (::poll(Fds, 2, -1) < 0) continue;
    if (Fds[1].revents) return;
    platform::TUniqueFd Client(::accept4(FListen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (Client) Handle(Client.Get());
  }
}

void HttpTestServer::Handle(int Fd) {
  std::string In;
  char Buffer[4096];
  // Reading stops at the blank line that ends the headers, or at 64 KiB; a request body is never
  // read. A 5-second wait, end of file or read error drops the connection unanswered.
  while (In.find("\r\n\r\n") == std::string::npos && In.size() < 65536) {
    pollfd P{Fd, POLLIN, 0};
    if (::poll(&P, 1, 5000) <= 0) return;
    const ssize_t N = ::read(Fd, Buffer, sizeof Buffer);
    if (N <= 0) return;
    In.append(Buffer, static_cast<std::size_t>(N));
  }
  // "GET /target HTTP/1.1"
  const auto First = In.find(' ');
  const auto Second = In.find(' ', First + 1);
  if (First == std::string::npos || Second == std::string::npos) return;
  // For "GET /a HTTP/1.1", First is 3 and Second is 6, so Target is substr(4, 2), which is "/a".
  const std::string Target = In.substr(First + 1, Second - First - 1);
  TAnswer Reply{"404 Not Found", "Content-Type: text/html\r\n", "<html>Not found</html>"};
  {
    std::lock_guard<std::mutex> G(FLock);
    FRequests.push_back(Target);
    if (auto It = FAnswers.find(Target); It != FAnswers.end()) Reply = It->second;
  }
  const std::string Out = "HTTP/1.1 " + Reply.Status + "\r\n" + Reply.Headers +
                          "Content-Length: " + std::to_string(Reply.Body.size()) + "\r\nConnection: close\r\n\r\n" +
                          Reply.Body;
  std::size_t Sent = 0;
  while (Sent < Out.size()) {
    // MSG_NOSIGNAL turns a client that closed early into a failed send instead of a SIGPIPE.
    const ssize_t N = ::send(Fd, Out.data() + Sent, Out.size() - Sent, MSG_NOSIGNAL);
    if (N <= 0) return;
    Sent += static_cast<std::size_t>(N);
  }
}

}  // namespace testkit

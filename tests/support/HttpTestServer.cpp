// HttpTestServer: see HttpTestServer.h.
#include "support/HttpTestServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "engine/oauth/UrlFormEncoding.h"
#include "support/Loopback.h"
#include "support/ServerStream.h"

namespace testkit {

namespace {

// The head may grow to 64 KiB, the body to 1 MiB, and each wait for more bytes lasts at most 5 s.
constexpr std::size_t MaxHead = 64 * 1024;
constexpr std::size_t MaxBody = 1024 * 1024;
constexpr int ReadLimitMs = 5000;

// Any status not listed gets the generic phrase "Status".
const char* Reason(int Status) {
  switch (Status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads more bytes into In; false on end, error or the time limit.
bool ReadMore(TServerStream& Stream, std::string& In, int LimitMs = ReadLimitMs) {
  // The stream is polled only while it reports nothing pending. A timeout (R == 0) or an error
  // other than EINTR returns false.
  pollfd P{Stream.Fd(), POLLIN, 0};
  while (!Stream.Pending()) {
    const int R = ::poll(&P, 1, LimitMs);
    if (R < 0 && errno == EINTR) continue;
    if (R <= 0) return false;
    break;
  }
  char Buf[16 * 1024];
  const ssize_t N = Stream.Recv(Buf, sizeof Buf);
  if (N <= 0) return false;
  In.append(Buf, static_cast<std::size_t>(N));
  return true;
}

std::string Lowered(std::string S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  return S;
}

}  // namespace

// A linear scan with a case-blind, length-checked compare; the first match wins.
std::string HttpRequest::Header(std::string_view Name) const {
  for (const auto& [K, V] : Headers)
    if (K.size() == Name.size() && ::strncasecmp(K.data(), Name.data(), K.size()) == 0) return V;
  return "";
}

std::map<std::string, std::string> HttpRequest::Form() const { return ParseUrlForm(Body); }
std::map<std::string, std::string> HttpRequest::QueryForm() const { return ParseUrlForm(Query); }

HttpResponse HttpResponse::Json(int Status, std::string Body) {
  return {Status, "application/json", std::move(Body), {}};
}

HttpResponse HttpResponse::Text(int Status, std::string Body) {
  return {Status, "text/plain", std::move(Body), {}};
}

HttpTestServer::HttpTestServer(const TServerTls* Tls) : FTls(Tls) {
  // ListenOnLoopback sets FPort; the backlog is 64.
  FListen = ListenOnLoopback("HttpTestServer", FPort, 64);
  FThread = std::thread([this] { Serve(); });
}

// The acceptor is joined first, so no connection thread is added afterwards. The threads are
// joined outside the lock, because a connection still takes FLock to record its request.
HttpTestServer::~HttpTestServer() {
  FWake.Wake();
  if (FThread.joinable()) FThread.join();
  std::vector<std::thread> Threads;
  {
    std::lock_guard<std::mutex> G(FLock);
    Threads.swap(FConnections);
  }
  for (auto& T : Threads) T.join();
}

std::string HttpTestServer::Url(std::string_view Path) const {
  return (FTls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(FPort) + std::string(Path);
}

void HttpTestServer::Handle(const std::string& Method, const std::string& Path, THandler Handler) {
  std::lock_guard<std::mutex> G(FLock);
  FHandlers[{Method, Path}] = std::move(Handler);
}

std::vector<HttpRequest> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> G(FLock);
  return FRequests;
}

std::size_t HttpTestServer::RequestCount(std::string_view Path) const {
  std::lock_guard<std::mutex> G(FLock);
  std::size_t N = 0;
  for (const auto& R : FRequests) N += R.Path == Path;
  return N;
}

// FChanged is notified after each recorded request, and the predicate recounts on every wakeup,
// spurious ones included.
bool HttpTestServer::WaitRequests(std::string_view Path, std::size_t N, std::chrono::milliseconds Limit) const {
  std::unique_lock<std::mutex> G(FLock);
  return FChanged.wait_for(G, Limit, [&] {
    std::size_t Seen = 0;
    for (const auto& R : FRequests) Seen += R.Path == Path;
    return Seen >= N;
  });
}

void HttpTestServer::Serve() {
  for (;;) {
    // No descriptor from the wake-aware Accept ends the loop. The thread is stored under the lock,
    // so the destructor's swap sees it.
    platform::TUniqueFd Fd(FWake.Accept(FListen.Get()));
    if (!Fd) return;
    std::lock_guard<std::mutex> G(FLock);
    FConnections.emplace_back([this, F = std::move(Fd)]() mutable { Connection(std::move(F)); });
  }
}

void HttpTestServer::Connection(platform::TUniqueFd Fd) {
  // Turns off Nagle's delay, so the small answer leaves at once.
  int One = 1;
  ::setsockopt(Fd.Get(), IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  TServerStream Stream(Fd.Get());
  // A failed TLS handshake drops the connection without an answer or a record.
  if (FTls && !Stream.Accept(*FTls)) return;
  std::string In;
  std::size_t HeadEnd;
  // Reads until the blank line. A head over 64 KiB, or a read that fails or times out, drops the
  // connection unrecorded.
  while ((HeadEnd = In.find("\r\n\r\n")) == std::string::npos) {
    if (In.size() > MaxHead || !ReadMore(Stream, In)) return;
  }

  HttpRequest Req;
  const std::string Head = In.substr(0, HeadEnd);
  std::size_t LineEnd = Head.find("\r\n");
  const std::string RequestLine = Head.substr(0, LineEnd);
  const std::size_t Sp1 = RequestLine.find(' ');
  // For "GET /a?b=1 HTTP/1.1": Sp1 = 3 and Sp2 = 10, so Target is "/a?b=1", Path is "/a" and Query
  // is "b=1".
  const std::size_t Sp2 = RequestLine.find(' ', Sp1 == std::string::npos ? 0 : Sp1 + 1);
  if (Sp1 == std::string::npos || Sp2 == std::string::npos) return;
  Req.Method = RequestLine.substr(0, Sp1);
  Req.Target = RequestLine.substr(Sp1 + 1, Sp2 - Sp1 - 1);
  const std::size_t Q = Req.Target.find('?');
  Req.Path = Req.Target.substr(0, Q);
  if (Q != std::string::npos) Req.Query = Req.Target.substr(Q + 1);
  // Lines without a colon are skipped. Leading blanks of a value are cut, trailing ones kept.
  while (LineEnd != std::string::npos) {
    const std::size_t Start = LineEnd + 2;
    LineEnd = Head.find("\r\n", Start);
    const std::string Line = Head.substr(Start, LineEnd == std::string::npos ? std::string::npos : LineEnd - Start);
    const std::size_t Colon = Line.find(':');
    if (Colon == std::string::npos) continue;
    std::string Value = Line.substr(Colon + 1);
    Value.erase(0, Value.find_first_not_of(" \t"));
    Req.Headers.emplace_back(Line.substr(0, Colon), Value);
  }

  HttpResponse Resp;
  const std::string Length = Req.Header("Content-Length");
  // Any Transfer-Encoding gets 411 at once; the body is never read.
  if (!Req.Header("Transfer-Encoding").empty()) {
    Resp = HttpResponse::Text(411, "chunked request bodies are not served here");
  } else {
    std::size_t Want = 0;
    try {
      // A Content-Length that stoul cannot parse drops the connection without an answer or a
      // record.
      Want = Length.empty() ? 0 : std::stoul(Length);
    } catch (...) {
      return;
    }
    if (Want > MaxBody) {
      Resp = HttpResponse::Text(413, "body too large");
    } else {
      const std::size_t BodyStart = HeadEnd + 4;
      // Extra bytes after Want are ignored, because only one request is served per connection.
      while (In.size() - BodyStart < Want)
        if (!ReadMore(Stream, In)) return;
      Req.Body = In.substr(BodyStart, Want);
      THandler Handler;
      {
        std::lock_guard<std::mutex> G(FLock);
        const auto It = FHandlers.find({Req.Method, Req.Path});
        if (It != FHandlers.end()) Handler = It->second;
      }
      Resp = Handler ? Handler(Req) : HttpResponse::Text(404, "no handler for " + Req.Method + " " + Req.Path);
    }
  }

  std::string Out = "HTTP/1.1 " + std::to_string(Resp.Status) + " " + Reason(Resp.Status) + "\r\n";
  Out += "Content-Type: " + Resp.ContentType + "\r\n";
  Out += "Content-Length: " + std::to_string(Resp.Body.size()) + "\r\n";
  // The handler's Content-Length and Connection fields are dropped; the server writes its own.
  for (const auto& [K, V] : Resp.Headers)
    if (Lowered(K) != "content-length" && Lowered(K) != "connection") Out += K + ": " + V + "\r\n";
  Out += "Connection: close\r\n\r\n";
  // A HEAD answer keeps the body's Content-Length but sends no body.
  if (Req.Method != "HEAD") Out += Resp.Body;
  // Recorded before the answer goes out: a client that has its answer finds its request.
  {
    std::lock_guard<std::mutex> G(FLock);
    FRequests.push_back(std::move(Req));
  }
  // Notified after the lock is released, so WaitRequests can take the lock at once.
  FChanged.notify_all();
  Stream.Send(Out);
  ::shutdown(Fd.Get(), SHUT_WR);
  // Let the client read the answer and close first, so the close sends no reset.
  std::string Rest;
  // Drains up to 64 KiB, waiting at most 1 s for each read, until the client closes or goes quiet.
  while (Rest.size() < MaxHead && ReadMore(Stream, Rest, 1000)) {
  }
}

}  // namespace testkit

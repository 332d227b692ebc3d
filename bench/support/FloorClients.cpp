// FloorClients: see FloorClients.h.
#include "support/FloorClients.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <mutex>
#include <vector>

#include "support/Loopback.h"

namespace bench {

namespace {

// A blocking connection with a read buffer.
class TConn {
 public:
  // A negative descriptor from the connect throws. TCP_NODELAY makes each small command leave
  // without waiting.
  explicit TConn(std::uint16_t Port) {
    FFd = testkit::ConnectToLoopback(Port).Release();
    if (FFd < 0) throw std::runtime_error("floor client: cannot connect");
    const int One = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    FBuf.resize(256 * 1024);
  }
  ~TConn() { ::close(FFd); }
  TConn(const TConn&) = delete;
  TConn& operator=(const TConn&) = delete;

  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
  void Send(std::string_view Data) {
    while (!Data.empty()) {
      const ssize_t N = ::send(FFd, Data.data(), Data.size(), MSG_NOSIGNAL);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) throw std::runtime_error("floor client: send failed");
      Data.remove_prefix(static_cast<std::size_t>(N));
    }
  }
  // The next line without its line end.
  std::string_view Line() {
    for (;;) {
      if (const void* Nl = std::memchr(FBuf.data() + FStart, '\n', FEnd - FStart)) {
        const auto End = static_cast<std::size_t>(static_cast<const char*>(Nl) - FBuf.data());
        std::string_view L(FBuf.data() + FStart, End - FStart);
        FStart = End + 1;
        if (!L.empty() && L.back() == '\r') L.remove_suffix(1);
        return L;
      }
      Fill();
    }
  }
  void Ok(const char* What) {
    const std::string_view L = Line();
    if (L.substr(0, 3) != "+OK") throw std::runtime_error(std::string("floor client: ") + What + " refused");
  }
  // A RETR answer: status, then lines up to ".".
  void Message() {
    Ok("RETR");
    // Content lines are discarded. A dot-stuffed line such as ".." is not "." and does not end the
    // message.
    while (Line() != ".") {
    }
  }

 private:
  // Moves unread bytes to the front, and doubles the buffer when it is full, so a line longer than
  // the buffer still fits. It throws when the peer closes.
  void Fill() {
    if (FStart > 0) {
      std::memmove(FBuf.data(), FBuf.data() + FStart, FEnd - FStart);
      FEnd -= FStart;
      FStart = 0;
    }
    if (FEnd == FBuf.size()) FBuf.resize(FBuf.size() * 2);
    ssize_t N;
    do N = ::recv(FFd, FBuf.data() + FEnd, FBuf.size() - FEnd, 0);
    while (N < 0 && errno == EINTR);
    if (N <= 0) throw std::runtime_error("floor client: connection closed");
    FEnd += static_cast<std::size_t>(N);
  }

  int FFd = -1;
  std::string FBuf;
  std::size_t FStart = 0;
  std::size_t FEnd = 0;
};

int SignIn(TConn& C, const std::string& User, const std::string& Password) {
  C.Ok("greeting");
  C.Send("USER " + User + "\r\n");
  C.Ok("USER");
  C.Send("PASS " + Password + "\r\n");
  C.Ok("PASS");
  C.Send("STAT\r\n");
  const std::string_view Stat = C.Line();
  if (Stat.substr(0, 4) != "+OK ") throw std::runtime_error("floor client: STAT refused");
  // Takes the leading count after "+OK ", for example "+OK 3 1200" gives 3.
  return std::atoi(std::string(Stat.substr(4)).c_str());
}

double Seconds(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace

double PipelinedFloor(std::uint16_t Port, const std::string& User, const std::string& Password) {
  const auto Start = std::chrono::steady_clock::now();
  TConn C(Port);
  const int Count = SignIn(C, User, Password);
  std::string All;
  // Highest number first: a Count of 2 gives "RETR 2\r\nDELE 2\r\nRETR 1\r\nDELE 1\r\n".
  for (int K = Count; K >= 1; --K) All += "RETR " + std::to_string(K) + "\r\nDELE " + std::to_string(K) + "\r\n";
  C.Send(All);  // a few dozen KiB: the socket buffers take it whole
  // Answers arrive in request order: one message and one +OK per number.
  for (int K = Count; K >= 1; --K) {
    C.Message();
    C.Ok("DELE");
  }
  // The QUIT answer is not read; timing stops at once.
  C.Send("QUIT\r\n");
  return Seconds(Start);
}

double AwaitedFloor(std::uint16_t Port, const std::string& User, const std::string& Password) {
  const auto Start = std::chrono::steady_clock::now();
  TConn C(Port);
  const int Count = SignIn(C, User, Password);
  for (int K = Count; K >= 1; --K) {
    C.Send("RETR " + std::to_string(K) + "\r\n");
    C.Message();
    C.Send("DELE " + std::to_string(K) + "\r\n");
    C.Ok("DELE");
  }
  C.Send("QUIT\r\n");
  return Seconds(Start);
}

double ManyMailboxesFloor(const std::vector<TFloorMailbox>& Mailboxes, int AtOnce) {
  const auto Start = std::chrono::steady_clock::now();
  // A shared index: each thread claims the next unprocessed mailbox.
  std::atomic<std::size_t> Next{0};
  std::mutex Guard;
  std::string Failure;
  std::vector<std::thread> Threads;
  for (int T = 0; T < AtOnce; ++T)
    Threads.emplace_back([&] {
      try {
        for (std::size_t I; (I = Next++) < Mailboxes.size();) {
          const TFloorMailbox& M = Mailboxes[I];
          TConn C(M.Port);
          C.Ok("greeting");
          // USER and PASS go out in one send; their answers are then read one at a time.
          C.Send("USER " + M.User + "\r\nPASS " + M.Password + "\r\n");
          C.Ok("USER");
          C.Ok("PASS");
          C.Send("STAT\r\n");
          const std::string_view Stat = C.Line();
          if (Stat.substr(0, 4) != "+OK ") throw std::runtime_error("floor client: STAT refused");
          const int Count = std::atoi(std::string(Stat.substr(4)).c_str());
          std::string All;
          for (int K = 1; K <= Count; ++K) All += "RETR " + std::to_string(K) + "\r\nDELE " + std::to_string(K) + "\r\n";
          // QUIT rides in the same flight as the RETR and DELE batch.
          C.Send(All + "QUIT\r\n");
          for (int K = 1; K <= Count; ++K) {
            C.Message();
            C.Ok("DELE");
          }
        }
      } catch (const std::exception& E) {
        std::lock_guard<std::mutex> Lock(Guard);
        if (Failure.empty()) Failure = E.what();
        // Keeps the first failure only. Setting Next to the size makes every thread stop after its
        // current mailbox.
        Next = Mailboxes.size();
      }
    });
  for (auto& T : Threads) T.join();
  // Rethrown only after all threads have joined.
  if (!Failure.empty()) throw std::runtime_error(Failure);
  return Seconds(Start);
}

}  // namespace bench

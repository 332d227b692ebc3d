// DelayProxy: see DelayProxy.h.
#include "support/DelayProxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/Loopback.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes a direction holds before its reader stops reading.
constexpr std::size_t MaxInFlight = 8 * 1024 * 1024;

// Turns off Nagle's algorithm so small writes leave at once; a failing setsockopt is ignored.
void NoDelay(int Fd) {
  const int One = 1;
  ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
}

// Removes the line "PIPELINING" from a stream that arrives in chunks. A line start at
// the end of a chunk that could still become that line is held back in Carry.
class TCapaFilter {
 public:
  // Matches only at a line start. Example: a chunk "+OK\r\nPIPE" gives "+OK\r\n" and carries
  // "PIPE", because it is a shorter prefix of Line. The next chunk "LINING\r\nTOP\r\n" becomes
  // "PIPELINING\r\nTOP\r\n", whose first line is dropped, so the output is "TOP\r\n".
  std::string Apply(std::string Data) {
    static constexpr std::string_view Line = "PIPELINING\r\n";
    Data.insert(0, FCarry);
    FCarry.clear();
    std::string Out;
    Out.reserve(Data.size());
    std::size_t P = 0;
    while (P < Data.size()) {
      if (FAtLineStart) {
        const std::string_view Rest(Data.data() + P, Data.size() - P);
        if (Rest.substr(0, Line.size()) == Line) {
          P += Line.size();
          continue;
        }
        if (Rest.size() < Line.size() && Line.substr(0, Rest.size()) == Rest) {
          FCarry.assign(Rest);
          break;
        }
      }
      const void* Nl = std::memchr(Data.data() + P, '\n', Data.size() - P);
      // End is one past the newline, or the end of the data when the line is incomplete. In that
      // case FAtLineStart turns false, so the next chunk continues that line and is not matched.
      const std::size_t End = Nl ? static_cast<std::size_t>(static_cast<const char*>(Nl) - Data.data()) + 1 : Data.size();
      Out.append(Data, P, End - P);
      FAtLineStart = Nl != nullptr;
      P = End;
    }
    return Out;
  }
  // What was held back, at the end of the stream.
  std::string Rest() { return std::move(FCarry); }

 private:
  // Starts true so that the first line of the stream is checked too.
  bool FAtLineStart = true;
  std::string FCarry;
};

}  // namespace

// One proxied connection: two directions, each a reader and a writer thread.
class TDelayProxy::TLink {
 public:
  // FUp and FDown are declared before FThreads, so both directions exist before any thread uses
  // them. Only FDown (server to client) may strip.
  TLink(int Client, int Server, const TOptions& Options)
      : FClient(Client), FServer(Server), FUp(Client, Server, Options, false), FDown(Server, Client, Options, true) {
    FThreads[0] = std::thread([this] { FUp.Read(); });
    FThreads[1] = std::thread([this] { FUp.Write(); });
    FThreads[2] = std::thread([this] { FDown.Read(); });
    FThreads[3] = std::thread([this] { FDown.Write(); });
  }
  // The shutdowns make blocked recv and send calls return. Stop wakes writers and any reader
  // waiting in Push. The descriptors are closed only after every thread has joined, so no thread
  // uses a closed descriptor.
  ~TLink() {
    ::shutdown(FClient, SHUT_RDWR);
    ::shutdown(FServer, SHUT_RDWR);
    FUp.Stop();
    FDown.Stop();
    for (auto& T : FThreads) T.join();
    ::close(FClient);
    ::close(FServer);
  }
  TLink(const TLink&) = delete;
  TLink& operator=(const TLink&) = delete;

 private:
  class TDirection {
   public:
    TDirection(int From, int To, const TOptions& Options, bool Strip)
        : FFrom(From), FTo(To), FOptions(Options), FStrip(Strip && Options.StripPipelining) {}

    void Read() {
      std::string Buf(64 * 1024, '\0');
      TCapaFilter Filter;
      for (;;) {
        ssize_t N;
        do N = ::recv(FFrom, Buf.data(), Buf.size(), 0);
        while (N < 0 && errno == EINTR);
        // On end of stream or error, the held-back filter tail is sent first, then the end marker.
        // Both Push results are ignored here.
        if (N <= 0) {
          if (FStrip) Push(Filter.Rest(), false);
          Push("", true);
          return;
        }
        std::string Data(Buf.data(), static_cast<std::size_t>(N));
        if (FStrip) Data = Filter.Apply(std::move(Data));
        // False means the direction was stopped.
        if (!Push(std::move(Data), false)) return;
      }
    }

    void Write() {
      for (;;) {
        TChunk C;
        {
          std::unique_lock<std::mutex> G(FLock);
          FChanged.wait(G, [&] { return FStopped || !FQueue.empty(); });
          // Once stopped, the writer still sends whatever is queued and returns only when the
          // queue is empty.
          if (FQueue.empty()) return;
          C = std::move(FQueue.front());
          FQueue.pop_front();
        }
        // Chunks are pushed under the lock with non-decreasing due times, so sleeping on the head
        // in FIFO order never holds a later chunk past its own time.
        std::this_thread::sleep_until(C.Due);
        if (C.End) {
          ::shutdown(FTo, SHUT_WR);
          return;
        }
        const char* P = C.Data.data();
        std::size_t Left = C.Data.size();
        while (Left > 0) {
          const ssize_t N = ::send(FTo, P, Left, MSG_NOSIGNAL);
          if (N < 0 && errno == EINTR) continue;
          if (N <= 0) {
            // The far end has gone: the other end learns it too.
            ::shutdown(FFrom, SHUT_RDWR);
            Stop();
            return;
          }
          P += N;
          Left -= static_cast<std::size_t>(N);
        }
        {
          std::lock_guard<std::mutex> G(FLock);
          // Frees room for a reader waiting in Push. An end chunk carries no data and frees
          // nothing.
          FQueued -= C.Data.size();
        }
        FChanged.notify_all();
      }
    }

    void Stop() {
      {
        std::lock_guard<std::mutex> G(FLock);
        FStopped = true;
      }
      FChanged.notify_all();
    }

   private:
    struct TChunk {
      Clock::time_point Due;
      std::string Data;
      bool End = false;
    };

    // Queues a chunk with the time it is due at the other end; false once stopped.
    bool Push(std::string Data, bool End) {
      std::unique_lock<std::mutex> G(FLock);
      // The check comes before the new data is added, so the queue can go past MaxInFlight by one
      // chunk.
      FChanged.wait(G, [&] { return FStopped || FQueued < MaxInFlight; });
      if (FStopped) return false;
      auto Now = Clock::now();
      if (FOptions.BitsPerSecond > 0) {
        // Serialised behind what is still on the wire, at the link's rate.
        const auto Start = std::max(Now, FSerialEnd);
        // Example: 1500 bytes at 1,000,000 bit/s take 12000 bits, which is 12 ms. If the previous
        // chunk's serialisation ends later than now, this one starts there.
        FSerialEnd = Start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                 static_cast<double>(Data.size()) * 8 / FOptions.BitsPerSecond));
        Now = FSerialEnd;
      }
      FQueued += Data.size();
      // Due is the end of serialisation (or now) plus the one-way delay.
      FQueue.push_back({Now + FOptions.OneWay, std::move(Data), End});
      G.unlock();
      FChanged.notify_all();
      return true;
    }

    int FFrom;
    int FTo;
    TOptions FOptions;
    bool FStrip;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<TChunk> FQueue;
    // Bytes queued or being sent, not yet written.
    std::size_t FQueued = 0;
    bool FStopped = false;
    // Starts at the epoch, so max with Now lets the first chunk start at once.
    Clock::time_point FSerialEnd{};
  };

  int FClient;
  int FServer;
  TDirection FUp;    // client to server
  TDirection FDown;  // server to client
  std::thread FThreads[4];
};

TDelayProxy::TDelayProxy(std::uint16_t TargetPort, TOptions Options) : FTargetPort(TargetPort), FOptions(Options) {
  FListen = testkit::ListenOnLoopback("DelayProxy", FPort, 16);
  FThread = std::thread([this] { Serve(); });
}

// Waking makes Serve return. FLinks is cleared only after the join, so nothing adds a link
// meanwhile; each link's destructor shuts its sockets and joins its threads.
TDelayProxy::~TDelayProxy() {
  FWake.Wake();
  if (FThread.joinable()) FThread.join();
  FLinks.clear();
}

void TDelayProxy::Serve() {
  for (;;) {
    // A negative result ends serving.
    const int Client = FWake.Accept(FListen.Get());
    if (Client < 0) return;
    platform::TUniqueFd Server = testkit::ConnectToLoopback(FTargetPort);
    // If the target cannot be reached, the client is dropped and serving goes on.
    if (!Server) {
      ::close(Client);
      continue;
    }
    NoDelay(Client);
    NoDelay(Server.Get());
    // Release hands the server descriptor to the link, which closes it.
    FLinks.push_back(std::make_unique<TLink>(Client, Server.Release(), FOptions));
  }
}

}  // namespace bench

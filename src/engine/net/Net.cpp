// TNetConnection: TCP client connection with time limits, buffered line reader and
// gathered writes (see Net.h).
#include "engine/net/Net.h"

#include "platform/FileIo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Deleter that lets a unique_ptr free the getaddrinfo result on every path out of ResolveHost,
// including exceptions.
struct TAddrInfoFree {
  void operator()(addrinfo* P) const noexcept { freeaddrinfo(P); }
};

// Room kept free at the end of the receive buffer before a read.
constexpr std::size_t MinReadRoom = 16 * 1024;
// Guards Resolver: TScopedResolver swaps it and ScopedAddresses reads it, possibly from different
// threads.
std::mutex ResolverLock;
TScopedResolver::TResolve Resolver;  // set by a TScopedResolver

// The delay before the next address is tried while the earlier ones are still
// connecting (RFC 8305's Connection Attempt Delay).
constexpr std::chrono::milliseconds AttemptDelay{250};
// A name with more addresses than this has the rest ignored.
constexpr std::size_t MaxAddresses = 16;

// IPv6 text is bracketed so the colon before the port cannot be read as part of the address. Buf
// starts as "?" so the text is still defined if inet_ntop fails.
std::string AddressText(const sockaddr* A, std::uint16_t Port) {
  char Buf[INET6_ADDRSTRLEN] = "?";
  if (A->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(A)->sin6_addr, Buf, sizeof Buf);
    return "[" + std::string(Buf) + "]:" + std::to_string(Port);
  }
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(A)->sin_addr, Buf, sizeof Buf);
  return std::string(Buf) + ":" + std::to_string(Port);
}

// One connection attempt under way.
struct TAttempt {
  // The attempt's own socket; it closes when the attempt is erased from Pending.
  platform::TUniqueFd Socket;
  // Index into Addresses and Reasons, so a failure is reported against the right address.
  std::size_t Index;
  // This attempt's start time plus the connect limit; each attempt has its own deadline.
  Clock::time_point Deadline;
};

}  // namespace

TNetConnection::~TNetConnection() { Abort(); }

void TNetConnection::Fail(const std::string& Message, ENetError::TKind Kind) {
  // The connection is dropped before throwing, so neither the socket nor buffered data outlives
  // the failure.
  Abort();
  ENetError E(Message, Kind);
  if (!FPeer.empty()) E.NamePeer(FPeer);
  throw E;
}

namespace {

// Host:Port cannot be resolved; the error names that peer, so its text need not.
[[noreturn]] void CannotResolve(const std::string& Host, std::uint16_t Port, const std::string& Why) {
  ENetError E("Cannot resolve the name: " + Why);
  E.NamePeer(Host + ":" + std::to_string(Port));
  throw E;
}

}  // namespace

// getaddrinfo's first result decides which family goes first. The two families are then
// interleaved: results v6a, v6b, v4a give First [v6a, v6b] and Other [v4a], tried as v6a, v4a,
// v6b.
std::vector<TNetAddress> ResolveHost(const std::string& Host, std::uint16_t Port) {
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  Hints.ai_protocol = IPPROTO_TCP;
  addrinfo* Raw = nullptr;
  const std::string Service = std::to_string(Port);
  const int Rc = getaddrinfo(Host.c_str(), Service.c_str(), &Hints, &Raw);
  if (Rc != 0) CannotResolve(Host, Port, gai_strerror(Rc));
  std::unique_ptr<addrinfo, TAddrInfoFree> List(Raw);
  std::vector<TNetAddress> First, Other;
  // A successful getaddrinfo returns a non-empty list, so List is not null here.
  int FirstFamily = List->ai_family;
  for (addrinfo* A = List.get(); A; A = A->ai_next) {
    // Other families, and addresses too long for sockaddr_storage, are skipped rather than copied.
    if ((A->ai_family != AF_INET && A->ai_family != AF_INET6) || A->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TNetAddress Address;
    std::memcpy(&Address.Address, A->ai_addr, A->ai_addrlen);
    Address.Length = A->ai_addrlen;
    Address.Text = AddressText(A->ai_addr, Port);
    (A->ai_family == FirstFamily ? First : Other).push_back(std::move(Address));
  }
  std::vector<TNetAddress> Out;
  for (std::size_t I = 0; I < First.size() || I < Other.size(); ++I) {
    if (I < First.size()) Out.push_back(std::move(First[I]));
    if (I < Other.size()) Out.push_back(std::move(Other[I]));
  }
  return Out;
}

TNetAddress NetAddress(const std::string& Text, std::uint16_t Port) {
  TNetAddress A;
  auto* V4 = reinterpret_cast<sockaddr_in*>(&A.Address);
  auto* V6 = reinterpret_cast<sockaddr_in6*>(&A.Address);
  // IPv4 is tried first. A.Address starts zeroed, so only family, port and address need setting.
  if (::inet_pton(AF_INET, Text.c_str(), &V4->sin_addr) == 1) {
    V4->sin_family = AF_INET;
    V4->sin_port = htons(Port);
    A.Length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, Text.c_str(), &V6->sin6_addr) == 1) {
    V6->sin6_family = AF_INET6;
    V6->sin6_port = htons(Port);
    A.Length = sizeof(sockaddr_in6);
  } else {
    throw ENetError("Not an address: " + Text);
  }
  A.Text = AddressText(reinterpret_cast<const sockaddr*>(&A.Address), Port);
  return A;
}

TScopedResolver::TScopedResolver(TResolve Resolve) {
  std::lock_guard Lock(ResolverLock);
  // The previous resolver is kept and restored by the destructor, so nested resolvers unwind in
  // reverse order.
  FPrevious = std::exchange(Resolver, std::move(Resolve));
}

TScopedResolver::~TScopedResolver() {
  std::lock_guard Lock(ResolverLock);
  Resolver = std::move(FPrevious);
}

std::optional<std::vector<TNetAddress>> ScopedAddresses(const std::string& Host, std::uint16_t Port) {
  TScopedResolver::TResolve Override;
  {
    std::lock_guard Lock(ResolverLock);
    // The function is copied under the lock and called outside it, so a slow resolver does not
    // hold the lock while it runs.
    Override = Resolver;
  }
  if (!Override) return std::nullopt;
  return Override(Host, Port);
}

std::string SecondsText(std::chrono::milliseconds Span) {
  const auto Ms = Span.count() < 0 ? 0 : Span.count();
  // Whole seconds are shown for 10 s and up, and for exact seconds: 20000 gives "20 s", 12400
  // gives "12 s". Below that, tenths are rounded: 300 gives "0.3 s", 1250 gives "1.3 s". A
  // negative span shows "0 s".
  if (Ms >= 10000 || Ms % 1000 == 0) return std::to_string((Ms + 500) / 1000) + " s";
  const auto Tenths = (Ms + 50) / 100;
  return std::to_string(Tenths / 10) + "." + std::to_string(Tenths % 10) + " s";
}

void TNetConnection::Connect(const std::string& Host, std::uint16_t Port, Millis Limit) {
  Abort();
  if (Host.empty()) throw ENetError("No host name given");
  if (Port == 0) throw ENetError("No port given for " + Host);
  // Set before resolving, so every failure from here on names the peer.
  FPeer = Host + ":" + std::to_string(Port);
  std::vector<TNetAddress> Addresses;
  if (auto Scoped = ScopedAddresses(Host, Port))
    Addresses = std::move(*Scoped);
  else
    Addresses = ResolveHost(Host, Port);
  if (Addresses.size() > MaxAddresses) Addresses.resize(MaxAddresses);
  if (Addresses.empty()) CannotResolve(Host, Port, "no address");

  // Happy eyeballs (RFC 8305, simplified): each address gets an attempt bounded by the
  // limit; the next one starts when the earlier ones have all failed, or 250 ms after
  // the last start while they are still connecting. The first to connect wins.
  std::vector<TAttempt> Pending;
  std::vector<std::string> Reasons(Addresses.size());
  // Starts true; any other error, or a timeout, clears it. The result therefore holds only when
  // every address answered with ECONNREFUSED.
  bool AllRefused = true;  // every address answered with a refusal (ECONNREFUSED)
  auto Failed = [&](std::size_t Index, int Err) {
    Reasons[Index] = platform::ReasonText(Err);
    AllRefused = AllRefused && Err == ECONNREFUSED;
  };
  std::size_t Next = 0;
  auto NextStart = Clock::now();
  for (;;) {
    const auto Now = Clock::now();
    // A new attempt starts when nothing is pending (every earlier one has failed) or the delay
    // since the last start has passed.
    if (Next < Addresses.size() && (Pending.empty() || Now >= NextStart)) {
      const TNetAddress& A = Addresses[Next];
      const auto* Sa = reinterpret_cast<const sockaddr*>(&A.Address);
      platform::TUniqueFd S(::socket(Sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
      // Failing to create a socket counts as that address failing, and the loop moves on to the
      // next address.
      if (!S) {
        Failed(Next++, errno);
        continue;
      }
      // A non-blocking connect can complete at once. Clearing Pending closes every attempt still
      // under way.
      if (::connect(S.Get(), Sa, A.Length) == 0) {
        Pending.clear();
        Adopt(std::move(S));
        return;
      }
      if (errno != EINPROGRESS) {
        Failed(Next++, errno);
        continue;
      }
      Pending.push_back({std::move(S), Next++, Now + Limit});
      NextStart = Now + AttemptDelay;
      continue;
    }
    if (Pending.empty()) break;  // every address has failed

    auto Wake = Pending.front().Deadline;
    for (const auto& P : Pending) Wake = std::min(Wake, P.Deadline);
    // The wait ends at the earliest attempt deadline or, while addresses remain, at the next start
    // time.
    if (Next < Addresses.size()) Wake = std::min(Wake, NextStart);
    std::vector<pollfd> Fds;
    for (const auto& P : Pending) Fds.push_back({P.Socket.Get(), POLLOUT, 0});
    // The cancel descriptor is last, so Fds[I] stays aligned with Pending[I].
    Fds.push_back({FCancelFd, POLLIN, 0});  // a negative descriptor is not polled
    const int N = ::poll(Fds.data(), Fds.size(), timeouts::MillisLeft(Wake));
    // EINTR falls through with N < 0: no descriptor is checked, only deadlines, and the loop polls
    // again.
    if (N < 0 && errno != EINTR) throw ENetError("poll: " + platform::ReasonText(errno));
    if (N > 0 && Fds.back().revents != 0) throw ENetError("Cancelled");
    const auto After = Clock::now();
    // Walked from the end so erasing an attempt keeps the earlier indexes valid.
    for (std::size_t I = Pending.size(); I-- > 0;) {
      TAttempt& P = Pending[I];
      if (N > 0 && Fds[I].revents != 0) {
        int Err = 0;
        socklen_t Len = sizeof Err;
        // SO_ERROR holds the result of the non-blocking connect; if the query itself fails, its
        // errno stands as the reason.
        if (::getsockopt(P.Socket.Get(), SOL_SOCKET, SO_ERROR, &Err, &Len) != 0) Err = errno;
        if (Err == 0) {
          Adopt(std::move(P.Socket));
          return;  // the other attempts close as Pending goes
        }
        Failed(P.Index, Err);
      } else if (After >= P.Deadline) {
        Reasons[P.Index] = "timed out after " + SecondsText(Limit);
        AllRefused = false;
      } else {
        // Neither ready nor expired: the attempt stays pending.
        continue;
      }
      Pending.erase(Pending.begin() + static_cast<long>(I));
    }
  }
  std::string Why;
  if (Addresses.size() == 1 && Addresses[0].Text == FPeer) {
    Why = Reasons[0];  // an address given as such: named once
  } else {
    for (std::size_t I = 0; I < Addresses.size(); ++I)
      Why += (I ? "; " : "") + Addresses[I].Text + " (" + Reasons[I] + ")";
  }
  // Kind Refused only when every address refused; a mix with timeouts or other errors gives Other.
  Fail("Cannot connect: " + Why, AllRefused ? ENetError::TKind::Refused : ENetError::TKind::Other);
}

void TNetConnection::Adopt(platform::TUniqueFd Socket) {
  const int One = 1;
  ::setsockopt(Socket.Get(), IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  FSocket = std::move(Socket);
  // The receive buffer restarts at one burst and the indexes are reset, so nothing from an earlier
  // connection survives.
  FIn.assign(BurstSize, '\0');
  FInStart = FInEnd = FScanned = 0;
  FOut.clear();
  FOut.reserve(BurstSize);
}

void TNetConnection::BeginStep(Millis Limit) noexcept {
  FStepActive = true;
  FStepStart = Clock::now();
  FStepLimit = Limit;
  // Both counters are recorded so WaitFor can grow the step bound by the bytes moved since, and
  // TimeoutReason can tell whether anything arrived.
  FStepBytes = FBytesReceived + FBytesSent;
  FStepReceived = FBytesReceived;
}

std::string TNetConnection::TimeoutReason(const char* What, short Events, bool StepBinds, Millis Waited) const {
  const bool Reading = (Events & POLLIN) != 0;
  // Nothing at all came from the peer while it was awaited: it is silent, not slow.
  const bool Silent = Reading && (!FStepActive || FBytesReceived == FStepReceived);
  if (Silent) return "No answer within " + SecondsText(Waited);
  // Bytes did arrive in the step, but too slowly for the step bound that ended the wait.
  if (StepBinds)
    return std::string("Timed out ") + What + ": the server is slower than " +
           std::to_string(timeouts::FloorRate / 1024) + " KiB/s";
  if (Reading) return "Nothing more arrived for " + SecondsText(Waited);
  return std::string("Timed out ") + What + " (nothing was taken for " + SecondsText(Waited) + ")";
}

void TNetConnection::WaitFor(short Events, Millis Limit, const char* What) {
  const auto Begin = Clock::now();
  auto Deadline = Begin + Limit;
  bool StepBinds = false;
  if (FStepActive) {
    // The step's bound grows with the bytes moved so far (the trickle bound).
    const auto StepEnd = FStepStart + timeouts::StepLimit(FStepLimit, FBytesReceived + FBytesSent - FStepBytes);
    if (StepEnd < Deadline) {
      Deadline = StepEnd;
      StepBinds = true;
    }
  }
  if (Events & POLLIN) {
    // Acknowledge what has arrived before waiting for more. A server that writes one reply in
    // several small pieces without TCP_NODELAY (TLS session tickets, then the greeting) holds
    // each piece back until the previous one is acknowledged, and the kernel's delayed ACK
    // would make that 40 ms per exchange.
    const int One = 1;
    ::setsockopt(FSocket.Get(), IPPROTO_TCP, TCP_QUICKACK, &One, sizeof One);
  }
  pollfd P[2] = {{FSocket.Get(), Events, 0}, {FCancelFd, POLLIN, 0}};
  for (;;) {
    const int N = ::poll(P, 2, timeouts::MillisLeft(Deadline));
    if (N > 0 && P[1].revents != 0) Fail("Cancelled");
    // A ready socket returns even on POLLERR or POLLHUP; the next recv or send reports the error
    // with its own reason.
    if (N > 0) return;  // ready, or an error the next call reports
    if (N == 0) {
      // A silent peer is measured from the start of its step (or of this wait).
      const auto From = FStepActive && FStepStart < Begin ? FStepStart : Begin;
      Fail(TimeoutReason(What, Events, StepBinds, std::chrono::round<Millis>(Clock::now() - From)));
    }
    // EINTR polls again against the same deadline, so interruptions never lengthen the wait.
    if (errno != EINTR) Fail(std::string("poll: ") + platform::ReasonText(errno));
  }
}

void TNetConnection::WaitForTls(TTlsSession::TWant Want, Millis Limit, const char* What) {
  WaitFor(Want == TTlsSession::TWant::Write ? POLLOUT : POLLIN, Limit, What);
}

void TNetConnection::StartTls(TTlsOptions Options, const std::string& Host, std::uint16_t Port, Millis Limit,
                              const diagnostics::TTraceHook& Trace) {
  Options.Host = Host;
  Options.Port = Port;
  if (Trace) Trace("TLS: handshake with " + Host + ":" + std::to_string(Port));
  StartTls(Options, Limit);
  if (Trace) Trace(diagnostics::Printable(TlsSummary(TlsInfo()), 1000));
}

void TNetConnection::StartTls(const TTlsOptions& Options, Millis Limit) {
  if (!FSocket) throw ENetError("Not connected");
  if (FTls) throw ETlsError("TLS is already on for " + Options.Host);
  // Queued plaintext goes out first, so it is not sent after the handshake has started.
  Flush(Limit);
  try {
    // Raised inside the try, so the connection is dropped and the peer named like any other
    // handshake failure.
    if (FInEnd != FInStart) throw ETlsError("Sent data ahead of the TLS handshake; not trusted");
    auto Session = std::make_unique<TTlsSession>(FSocket.Get(), Options);
    const auto Deadline = Clock::now() + Limit;
    // Handshake reports whether it needs the socket readable or writable; the loop waits for that
    // until it reports Nothing.
    for (TTlsSession::TWant Want; (Want = Session->Handshake()) != TTlsSession::TWant::Nothing;) {
      const auto Left = Deadline - Clock::now();
      if (Left <= Clock::duration::zero()) throw ETlsError("Timed out in the TLS handshake");
      // Rounded up, so a remainder under one millisecond still waits instead of becoming a zero
      // timeout.
      WaitForTls(Want, std::chrono::ceil<Millis>(Left), "in the TLS handshake");
    }
    FTls = std::move(Session);
  } catch (EEngineError& E) {
    Abort();
    E.NamePeer(FPeer);
    throw;
  } catch (...) {
    Abort();
    throw;
  }
}

void TNetConnection::Consume(std::size_t Count) noexcept {
  const std::size_t Avail = FInEnd - FInStart;
  if (Count > Avail) Count = Avail;
  FInStart += Count;
  // FScanned counts from FInStart, so it shrinks by the consumed count: start 0, end 100, scanned
  // 40, then Consume(30) gives start 30, scanned 10.
  FScanned = FScanned > Count ? FScanned - Count : 0;
  // An empty buffer restarts at offset 0, so the next Fill has the full buffer as room.
  if (FInStart == FInEnd) FInStart = FInEnd = FScanned = 0;
}

std::size_t TNetConnection::Fill(Millis Limit) {
  if (!FSocket) throw ENetError("Not connected");
  // Unread bytes are first moved to the front; the buffer grows only if that still leaves less
  // than MinReadRoom.
  if (FIn.size() - FInEnd < MinReadRoom) {
    const std::size_t Unread = FInEnd - FInStart;
    if (FInStart > 0) {
      std::memmove(FIn.data(), FIn.data() + FInStart, Unread);
      FInStart = 0;
      FInEnd = Unread;
    }
    if (FIn.size() - FInEnd < MinReadRoom) {
      // Only a line that has not ended yet makes the buffer grow; it is bounded.
      if (FIn.size() >= FMaxLineLength + 2 * BurstSize) Fail("Line too long");
      FIn.resize(FIn.size() * 2);
    }
  }
  while (FTls) {
    TTlsSession::TWant Want;
    std::size_t N;
    try {
      // A TLS read can yield nothing while the session waits for the socket; Want says which
      // direction it needs.
      N = FTls->Read(FIn.data() + FInEnd, FIn.size() - FInEnd, Want);
    } catch (const ENetError& E) {
      // Routed through Fail so the connection is dropped and the peer named.
      Fail(E.what());
    }
    if (N > 0) {
      FInEnd += N;
      FBytesReceived += N;
      return N;
    }
    WaitForTls(Want, Limit, "waiting for the server");
  }
  for (;;) {
    const ssize_t N = ::recv(FSocket.Get(), FIn.data() + FInEnd, FIn.size() - FInEnd, 0);
    if (N > 0) {
      FInEnd += static_cast<std::size_t>(N);
      FBytesReceived += static_cast<std::uint64_t>(N);
      return static_cast<std::size_t>(N);
    }
    // recv returning 0 means the peer ended its side; it is reported as kind Closed.
    if (N == 0) Fail("Connection closed by peer", ENetError::TKind::Closed);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitFor(POLLIN, Limit, "waiting for the server");
      continue;
    }
    const int Err = errno;
    Fail(std::string("Connection lost: ") + platform::ReasonText(Err),
         Err == ECONNRESET || Err == EPIPE ? ENetError::TKind::Closed : ENetError::TKind::Other);
  }
}

std::string_view TNetConnection::ReadLine(Millis Limit) {
  for (;;) {
    const char* Base = FIn.data() + FInStart;
    const std::size_t Avail = FInEnd - FInStart;
    // Only bytes not searched before are scanned, so a line arriving in many small pieces is not
    // rescanned from its start each time.
    const void* Hit = FScanned < Avail ? std::memchr(Base + FScanned, '\n', Avail - FScanned) : nullptr;
    if (Hit) {
      const auto End = static_cast<std::size_t>(static_cast<const char*>(Hit) - Base);
      std::size_t Length = End;
      if (Length > 0 && Base[Length - 1] == '\r') --Length;
      if (Length > FMaxLineLength) Fail("Line too long");
      // The returned view points into FIn, which Fill may compact or resize. That is why it is
      // valid only until the next read call.
      FInStart += End + 1;
      FScanned = 0;
      return std::string_view(Base, Length);
    }
    FScanned = Avail;
    // A line of exactly FMaxLineLength bytes may still be waiting for its CR LF, so only more than
    // the bound plus one byte fails before a newline is seen.
    if (Avail > FMaxLineLength + 1) Fail("Line too long");
    Fill(Limit);
  }
}

void TNetConnection::SendAll(const char* Data, std::size_t Length, Millis Limit) {
  if (!FSocket) throw ENetError("Not connected");
  while (FTls && Length > 0) {
    TTlsSession::TWant Want;
    std::size_t N;
    try {
      // TLS Write may take only part of Data, or nothing while it waits for the socket; the loop
      // retries until all is written.
      N = FTls->Write(Data, Length, Want);
    } catch (const ENetError& E) {
      Fail(E.what());
    }
    Data += N;
    Length -= N;
    if (N == 0) WaitForTls(Want, Limit, "writing to the server");
  }
  while (Length > 0) {
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE in the process.
    const ssize_t N = ::send(FSocket.Get(), Data, Length, MSG_NOSIGNAL);
    if (N > 0) {
      Data += N;
      Length -= static_cast<std::size_t>(N);
      FBytesSent += static_cast<std::uint64_t>(N);
      continue;
    }
    if (N < 0 && errno == EINTR) continue;
    if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitFor(POLLOUT, Limit, "writing to the server");
      continue;
    }
    const int Err = errno;
    Fail(std::string("Connection lost: ") + platform::ReasonText(Err),
         Err == ECONNRESET || Err == EPIPE ? ENetError::TKind::Closed : ENetError::TKind::Other);
  }
}

void TNetConnection::Write(std::string_view Data, Millis Limit) {
  if (!FSocket) throw ENetError("Not connected");
  // Large data skips the queue only when the queue is empty, so output order is kept and a whole
  // burst is not copied.
  if (FOut.empty() && Data.size() >= BurstSize) {
    SendAll(Data.data(), Data.size(), Limit);
    return;
  }
  FOut.append(Data);
  if (FOut.size() >= BurstSize) Flush(Limit);
}

void TNetConnection::Flush(Millis Limit) {
  if (FOut.empty()) return;
  SendAll(FOut.data(), FOut.size(), Limit);
  FOut.clear();
}

void TNetConnection::WriteSecret(std::string_view Data, Millis Limit) {
  Flush(Limit);
  SendAll(Data.data(), Data.size(), Limit);
}

bool TNetConnection::PeerClosed() noexcept {
  if (!FSocket) return true;
  // Zero timeout, so nothing is waited for. A plain POLLIN with data waiting does not count as
  // closed.
  pollfd P{FSocket.Get(), POLLIN | POLLRDHUP, 0};
  int N;
  do N = ::poll(&P, 1, 0);
  while (N < 0 && errno == EINTR);
  return N > 0 && (P.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TNetConnection::Close(Millis Limit) noexcept {
  if (!FSocket) return;
  try {
    Flush(Limit);
  } catch (const ENetError&) {
    // Flush has already dropped the connection through Fail, so there is nothing left to shut
    // down.
    return;  // already dropped
  }
  if (FTls) FTls->Shutdown();
  ::shutdown(FSocket.Get(), SHUT_WR);
  // Unread input makes the kernel answer the close with a reset, which can overtake
  // output that is still on its way (a QUIT); reading what has already arrived keeps
  // the end an orderly one. Bounded, and nothing is waited for.
  char Sink[4096];
  // At most 256 reads of 4096 bytes, about 1 MiB. MSG_DONTWAIT keeps each read from blocking.
  for (int I = 0; I < 256; ++I) {
    const ssize_t N = ::recv(FSocket.Get(), Sink, sizeof Sink, MSG_DONTWAIT);
    if (N <= 0 && !(N < 0 && errno == EINTR)) break;
  }
  Abort();
}

void TNetConnection::Abort() noexcept {
  FTls.reset();
  FSocket.Reset();
  FStepActive = false;
  FInStart = FInEnd = FScanned = 0;
  FOut.clear();
}

bool IsLoopbackHost(std::string_view Host) {
  if (Host.size() == 9 && ::strncasecmp(Host.data(), "localhost", 9) == 0) return true;
  const std::string H(Host);
  in_addr V4{};
  // Any address whose first octet is 127 counts, not only 127.0.0.1.
  if (::inet_pton(AF_INET, H.c_str(), &V4) == 1) return (ntohl(V4.s_addr) >> 24) == 127;
  in6_addr V6{};
  if (::inet_pton(AF_INET6, H.c_str(), &V6) == 1) return IN6_IS_ADDR_LOOPBACK(&V6);
  return false;
}

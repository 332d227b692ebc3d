// TNetConnection: one TCP client connection of the mail clients.
//
// - Connect resolves the host with getaddrinfo (both families) and tries its addresses
//   as RFC 8305 does, simplified: each address gets an attempt of its own, bounded by
//   the connect limit; the next one starts 250 ms after the last one started, without
//   waiting for it to fail (at once when every earlier one has failed), and the first
//   that connects wins. A dead route (an IPv6 address whose SYN is never answered)
//   then costs 250 ms, not the whole limit. When every address fails, the reason names
//   each one with its own error. TCP_NODELAY is set, since every burst is written whole.
// - Reading is buffered (64 KiB reads). ReadLine hands out one line at a time, ended
//   by CR LF or a lone LF, without its end; a line longer than MaxLineLength fails with
//   "Line too long". Bulk readers (a RETR answer) work on Buffered()/Consume()/Fill().
// - Writing is gathered: Write only appends to an output buffer and writes it once the
//   buffer holds a burst (64 KiB); Flush writes what is pending. A command that needs
//   a reply is followed by Flush, the content of a message goes out in large writes.
// - Every wait is bounded by the limit its caller passes; an expired limit, a closed
//   or failed connection raise ENetError (kind Closed when the peer closed or reset it,
//   kind Refused when every address refused the connect).
// - A step (BeginStep) bounds a whole command or transfer as well, however slowly the
//   peer trickles: it may last its limit plus the bytes it moved at the floor rate
//   (timeouts::StepLimit); past that, every wait fails. A peer that sent nothing in the
//   step gets "No answer within N s"; "slower than" is kept for a peer that trickles
//   (bytes arrived, too slowly).
// - A failure of a connection names its peer ("HOST:PORT", EEngineError::NamePeer),
//   not its text: a client that names the peer with its role ("POP3 server HOST:PORT")
//   takes its place, and ReasonOf shows the peer once.
// - A cancel descriptor (SetCancelFd) that becomes readable ends any wait at once: the
//   connection is dropped and ENetError "Cancelled" raised, so that a host that gives
//   up on a conversation does not keep its connection open until a limit expires.
// - Two ways to end, named apart: Close ends in order (pending output is written, the
//   peer sees the end after it); Abort drops the connection at once, writing nothing.
//   The destructor aborts a connection that is still open.
// - TLS is a layer of the connection: StartTls runs the handshake on the open
//   connection (right after Connect for implicit TLS, after the protocol's upgrade
//   command otherwise); from then on every read and write goes through it, with the
//   same buffers and the same bounded waits. Bytes the peer sent ahead of the
//   handshake are never taken as part of the secure conversation: StartTls refuses them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/Diagnostics.h"
#include "engine/base/EngineError.h"
#include "engine/net/Tls.h"
#include "engine/base/Timeouts.h"
#include "platform/UniqueFd.h"

class TNetConnection {
 public:
  using Millis = std::chrono::milliseconds;
  static constexpr std::size_t BurstSize = 64 * 1024;
  static constexpr std::size_t DefaultMaxLineLength = 64 * 1024;

  TNetConnection() = default;
  ~TNetConnection();
  TNetConnection(const TNetConnection&) = delete;
  TNetConnection& operator=(const TNetConnection&) = delete;

  // Opens the connection; raises ENetError when the name does not resolve, every
  // address refuses, or the limit expires. Any earlier connection is dropped first.
  void Connect(const std::string& Host, std::uint16_t Port, Millis Limit);
  bool Connected() const noexcept { return static_cast<bool>(FSocket); }
  // "host:port" of the last Connect, for reasons.
  const std::string& PeerText() const noexcept { return FPeer; }

  // Fd readable (a byte, or its other end closed) ends every wait of this connection
  // at once with "Cancelled"; -1: none. The descriptor stays the caller's.
  void SetCancelFd(int Fd) noexcept { FCancelFd = Fd; }

  // Runs the TLS handshake and checks the certificate (see Tls.h), each wait bounded
  // by Limit. Output still queued is written first. Raises ETlsError (the connection
  // is dropped) when the handshake or the certificate fails, or when the peer has
  // already sent bytes that TLS would have to follow.
  void StartTls(const TTlsOptions& Options, Millis Limit);
  // The same for a protocol client: Options' certificate rules for Host and Port, and
  // Trace (when set) hears of the handshake before and of what was agreed after.
  void StartTls(TTlsOptions Options, const std::string& Host, std::uint16_t Port, Millis Limit,
                const diagnostics::TTraceHook& Trace);
  bool Secure() const noexcept { return static_cast<bool>(FTls); }
  // The established session (protocol, cipher, certificate); only while Secure().
  TTlsInfo TlsInfo() const { return FTls ? FTls->Info() : TTlsInfo{}; }

  // The bound for ReadLine; set before reading.
  void SetMaxLineLength(std::size_t Length) noexcept { FMaxLineLength = Length; }
  std::size_t MaxLineLength() const noexcept { return FMaxLineLength; }

  // The next line without its CR LF / LF. The view stays valid until the next read
  // call (ReadLine, Fill, Consume). Each wait for more data is bounded by Limit; the
  // peer closing before the line ends raises "Connection closed by peer".
  std::string_view ReadLine(Millis Limit);

  // Bytes received and not yet consumed.
  std::string_view Buffered() const noexcept {
    return std::string_view(FIn.data() + FInStart, FInEnd - FInStart);
  }
  void Consume(std::size_t Count) noexcept;
  // Waits (bounded by Limit) for more bytes and adds them to Buffered(); returns how
  // many arrived. The peer closing raises "Connection closed by peer".
  std::size_t Fill(Millis Limit);

  // Queues Data; writes the queue (each write bounded by Limit) once it holds a burst.
  void Write(std::string_view Data, Millis Limit);
  // Writes everything queued.
  void Flush(Millis Limit);
  // Writes what is queued, then Data straight from the caller's buffer: a secret (a
  // password) never lands in the output buffer, so only the caller has to wipe it.
  void WriteSecret(std::string_view Data, Millis Limit);

  // True when the peer has closed or reset the connection (probe without waiting;
  // unread bytes stay buffered).
  bool PeerClosed() noexcept;

  // Orderly end: writes what is queued (bounded by Limit), signals the end of output and
  // closes without waiting for the peer. Never raises; a failure just drops.
  void Close(Millis Limit) noexcept;
  // Drop: closes at once, discarding what is queued.
  void Abort() noexcept;

  std::uint64_t BytesReceived() const noexcept { return FBytesReceived; }
  std::uint64_t BytesSent() const noexcept { return FBytesSent; }

  // Starts a step bounded by timeouts::StepLimit(Limit, bytes moved since now).
  void BeginStep(Millis Limit) noexcept;
  // No step bound (only each wait's own limit).
  void EndStep() noexcept { FStepActive = false; }

 private:
  // Takes a connected socket as this connection's.
  void Adopt(platform::TUniqueFd Socket);
  void SendAll(const char* Data, std::size_t Length, Millis Limit);
  void WaitFor(short Events, Millis Limit, const char* What);
  void WaitForTls(TTlsSession::TWant Want, Millis Limit, const char* What);
  [[noreturn]] void Fail(const std::string& Message, ENetError::TKind Kind = ENetError::TKind::Other);
  // Why a wait of What that ran until Deadline ended without the socket getting ready.
  std::string TimeoutReason(const char* What, short Events, bool StepBinds, Millis Waited) const;

  platform::TUniqueFd FSocket;
  std::unique_ptr<TTlsSession> FTls;  // set while the connection is secure
  std::string FIn;           // receive buffer: [FInStart, FInEnd) is unread
  std::size_t FInStart = 0;
  std::size_t FInEnd = 0;
  std::size_t FScanned = 0;  // bytes after FInStart already searched for a line end
  std::string FOut;          // queued output
  std::size_t FMaxLineLength = DefaultMaxLineLength;
  std::uint64_t FBytesReceived = 0;
  std::uint64_t FBytesSent = 0;
  bool FStepActive = false;
  std::chrono::steady_clock::time_point FStepStart;
  Millis FStepLimit{0};
  std::uint64_t FStepBytes = 0;  // bytes moved (both ways) when the step began
  std::uint64_t FStepReceived = 0;  // bytes received when the step began
  std::string FPeer;
  int FCancelFd = -1;
};

// One address a connection may try.
struct TNetAddress {
  sockaddr_storage Address{};
  socklen_t Length = 0;
  std::string Text;  // "192.0.2.1:110", "[2001:db8::1]:110"
};

// The addresses of Host for Port in the order Connect tries them: getaddrinfo's, with
// the two families interleaved (the one it prefers first). Raises ENetError when the
// name does not resolve.
std::vector<TNetAddress> ResolveHost(const std::string& Host, std::uint16_t Port);
// A literal IPv4 or IPv6 address with a port; raises ENetError for anything else.
TNetAddress NetAddress(const std::string& Address, std::uint16_t Port);

// Stands in for the name service while it lives, in the whole process: Connect takes
// the addresses of a host from it instead of ResolveHost. For tests of names with
// several addresses.
class TScopedResolver {
 public:
  using TResolve = std::function<std::vector<TNetAddress>(const std::string& Host, std::uint16_t Port)>;
  explicit TScopedResolver(TResolve Resolve);
  ~TScopedResolver();
  TScopedResolver(const TScopedResolver&) = delete;
  TScopedResolver& operator=(const TScopedResolver&) = delete;

 private:
  TResolve FPrevious;
};

// The addresses a TScopedResolver in force gives for Host and Port; nullopt when none
// is in force. For clients that do not connect through TNetConnection (HTTP), so that
// the same stand-in covers them.
std::optional<std::vector<TNetAddress>> ScopedAddresses(const std::string& Host, std::uint16_t Port);

// Seconds as a user reads them: "20 s", "0.3 s".
std::string SecondsText(std::chrono::milliseconds Span);

// True when Host (a host name, or a literal address with IPv6 written without brackets)
// names the loopback interface: an address in 127.0.0.0/8 or ::1, or "localhost".
bool IsLoopbackHost(std::string_view Host);

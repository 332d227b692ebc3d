// TTlsSession: TLS (OpenSSL 3) on a connected, non-blocking socket, for the mail
// clients' connection (TNetConnection owns one while a connection is secure).
//
// - TLS 1.2 or later; SNI with the host name (never with an address literal).
// - Trust: the system store, or the CA file of the settings instead of it. The
//   certificate must chain to a trusted CA, be within its validity and name the host
//   (a DNS name, or an IP address when the host is one).
// - A pin (SHA-256 of the server certificate's DER) must match whenever it is set. A
//   matching pin stands in for the CA: with the check on, an unknown or self-signed
//   issuer is accepted, a wrong name or an expired certificate is not. With the check
//   off only the pin (if any) is checked.
// - Every failure raises ETlsError whose text is the whole reason: the host, what is
//   wrong (the OpenSSL or certificate verification error) and the setting that fixes it.
// - SSL contexts (with their loaded trust store) are shared by every session of the
//   process that uses the same CA file; the session of the last connection to a host
//   and port is kept for resumption of the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/base/EngineError.h"

// The certificate or the TLS handshake failed; nothing was sent over the connection.
class ETlsError : public ENetError {
 public:
  explicit ETlsError(const std::string& Message, std::string ServerCertSHA256 = {})
      : ENetError(Message), FServerCertSHA256(std::move(ServerCertSHA256)) {}
  // Set when the certificate was refused for its issuer (unknown CA, self-signed) or
  // for a pin it does not match: its SHA-256 (hex with colons), which the user may
  // compare and then trust as the pin. Empty otherwise (a pin cannot cure a wrong
  // name or an expired certificate).
  const std::string& ServerCertSHA256() const noexcept { return FServerCertSHA256; }

 private:
  std::string FServerCertSHA256;
};

struct TTlsOptions {
  std::string Host;           // the name (or address) the certificate must hold
  std::uint16_t Port = 0;     // with Host: the key of the kept session
  bool VerifyCert = true;
  std::string CAFile;         // replaces the system store when not empty
  std::string CertSHA256;     // 64 lower-case hex digits, or empty
  // The prefix of the settings that configure this connection ("Pop3", "SMTP"), so
  // that a reason can name the fix ("set Pop3CAFile or Pop3CertSHA256").
  std::string SettingPrefix = "Pop3";
  // How a reason names the CA file and the pin settings; empty: "<Prefix>CAFile" and
  // "<Prefix>CertSHA256". A window names its own boxes here.
  std::string CAFileSetting;
  std::string PinSetting;
};

// What an established session is, for the trace.
struct TTlsInfo {
  std::string Protocol;   // "TLSv1.3"
  std::string Cipher;
  std::string Subject;    // of the server certificate, one line
  std::string Issuer;
  std::string CertSHA256; // hex with colons
  bool Resumed = false;
};

// One line for a trace: "TLS: TLSv1.3 <cipher>, certificate <subject> issued by
// <issuer>, SHA-256 <hex>" (", resumed" for a resumed session).
std::string TlsSummary(const TTlsInfo& Info);

class TTlsSession {
 public:
  enum class TWant { Nothing, Read, Write };

  // Prepares TLS as the client on Fd (connected, non-blocking). Raises ETlsError when
  // the CA file cannot be read.
  TTlsSession(int Fd, const TTlsOptions& Options);
  ~TTlsSession();
  TTlsSession(const TTlsSession&) = delete;
  TTlsSession& operator=(const TTlsSession&) = delete;

  // One step of the handshake: Nothing once it is complete and the certificate has
  // passed, else what the socket must become ready for. Raises ETlsError.
  TWant Handshake();
  // Bytes read (> 0); 0 with Want set when the socket must become ready first.
  // Raises ENetError when the peer has closed or the connection fails.
  std::size_t Read(char* Data, std::size_t Size, TWant& Want);
  // Bytes written (> 0); 0 with Want set when the socket must become ready first.
  std::size_t Write(const char* Data, std::size_t Size, TWant& Want);
  // Sends the TLS close alert if it can without waiting. Never raises.
  void Shutdown() noexcept;

  TTlsInfo Info() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

typedef struct ssl_st SSL;
// Puts TLS on the socket Fd through a BIO whose writes never raise SIGPIPE (also for
// the test kit's servers). False when OpenSSL cannot make it.
bool AttachSocket(SSL* Ssl, int Fd);

struct TTransportSettings;
// The certificate rules of a connection's settings (host and port left to the client).
TTlsOptions TlsOptionsOf(const TTransportSettings& Settings);

// Frees what the TLS library keeps for the calling thread (its random generators, its
// error queue). A thread does that as it ends; a detached thread that a process may
// outlive only by a moment calls it last, so that nothing of it is left behind.
void ReleaseTlsThreadState() noexcept;

// Dovecot: a private Dovecot POP3 server on a free loopback port, for interop tests.
// It writes a configuration of its own into a fresh world-traversable folder (base and
// state folders, log, a passwd-file user whose mail belongs to uid/gid 8 "mail", a
// maildir), starts "/usr/sbin/dovecot -F -c <that file>" as a child process, waits for
// the POP3 greeting and stops the server (and removes the folder) on destruction.
//
// With TLS (a certificate and key given) it listens on 127.0.0.2 only, with
// "ssl = required": the plain port offers STLS and refuses a login before it, a second
// port speaks implicit TLS. 127.0.0.2, since Dovecot takes a connection whose remote
// address equals its local one as secure and would allow the plain login.
//
// Tests call TORVANE_REQUIRE_DOVECOT() first: without the program, or without root
// rights to hand the mail folders to uid 8, they are skipped with the reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/Maildir.h"

namespace testkit {

class Dovecot {
 public:
  // Empty when a private Dovecot can be started here, else why not.
  static std::string Unavailable();

  struct TTls {
    std::string CertFile;
    std::string KeyFile;
  };
  explicit Dovecot(std::string User = "user", std::string Password = "secret", const TTls* Tls = nullptr);
  // Also offers SASL XOAUTH2 (and OAUTHBEARER): a token is good when the OAuth2
  // introspection endpoint at IntrospectionURL (POST "token=...") answers
  // {"active": true, "username": USER}. Passwords still work with PLAIN and USER/PASS.
  struct TOAuth2 {
    std::string IntrospectionURL;
  };
  Dovecot(std::string User, std::string Password, TOAuth2 OAuth2, const TTls* Tls = nullptr);
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // Where it listens: 127.0.0.1, or 127.0.0.2 with TLS.
  const std::string& Host() const { return FHost; }
  // The POP3 port (with TLS: the one that offers STLS) and, with TLS, the POP3S port.
  std::uint16_t Port() const { return FPort; }
  std::uint16_t TlsPort() const { return FTlsPort; }
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }

  // A message as a maildir keeps it: LF line ends where POP3 sends CR LF.
  static std::string Stored(const std::string& Crlf);
  // Places a message in the maildir; POP3 numbers messages in the order they were added.
  void AddMessage(const std::string& Raw);
  // The messages the mailbox holds now, in POP3 order, byte for byte as stored.
  std::vector<std::string> Messages() const;
  std::size_t MessageCount() const;
  // Waits until the mailbox holds Count messages; false when Limit passes first (see
  // Maildir::WaitCount).
  bool WaitMessageCount(std::size_t Count, std::chrono::milliseconds Limit) const;
  // Dovecot's own log (for a failure message).
  std::string Log() const;

 private:
  Dovecot(std::string User, std::string Password, const TTls* Tls, std::string IntrospectionURL);
  void Start();
  void Stop();

  std::string FUser;
  std::string FPassword;
  std::string FIntrospectionURL;  // "" when no XOAUTH2 is offered
  std::filesystem::path FDir;
  std::optional<Maildir> FMail;
  std::uint16_t FPort = 0;
  std::uint16_t FTlsPort = 0;
  std::string FHost = "127.0.0.1";
  TTls FTls;
  pid_t FPid = -1;
};

}  // namespace testkit

#define TORVANE_REQUIRE_DOVECOT()                                                     \
  do {                                                                                \
    const std::string _Why = ::testkit::Dovecot::Unavailable();                       \
    if (!_Why.empty()) GTEST_SKIP() << "Dovecot interop skipped: " << _Why;           \
  } while (0)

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

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

  // Places a message in the maildir; POP3 numbers messages in the order they were added.
  void AddMessage(const std::string& Raw);
  // The messages the mailbox holds now, in POP3 order, byte for byte as stored.
  std::vector<std::string> Messages() const;
  std::size_t MessageCount() const;
  // Dovecot's own log (for a failure message).
  std::string Log() const;

 private:
  void Start();
  void Stop();
  std::vector<std::filesystem::path> MessageFiles() const;

  std::string FUser;
  std::string FPassword;
  std::filesystem::path FDir;
  std::filesystem::path FMaildir;
  std::uint16_t FPort = 0;
  std::uint16_t FTlsPort = 0;
  std::string FHost = "127.0.0.1";
  TTls FTls;
  pid_t FPid = -1;
  unsigned FAdded = 0;
};

}  // namespace testkit

#define TORVANE_REQUIRE_DOVECOT()                                                     \
  do {                                                                                \
    const std::string _Why = ::testkit::Dovecot::Unavailable();                       \
    if (!_Why.empty()) GTEST_SKIP() << "Dovecot interop skipped: " << _Why;           \
  } while (0)

// Courier: a private Courier POP3 server on free loopback ports, for interop tests.
//
// Courier's POP3 programs (courierpop3login, courierpop3d) come from the courier-pop
// package, which conflicts with Dovecot's and is therefore not installed: scripts/deps
// unpacks it into CourierPopRoot. Its libraries, couriertcpd, couriertls and the
// authentication daemon are installed (courier-base, courier-authlib, courier-authdaemon,
// courier-authlib-userdb).
//
// Authentication goes through authdaemond, whose socket and configuration paths are
// compiled in (/run/courier/authdaemon/socket, /etc/courier/authdaemonrc). So that two
// servers never share them, each server runs in mount and PID namespaces of its own: a
// private folder is bound over /etc/courier (an authdaemonrc naming authuserdb and a
// userdb with the one user, uid/gid 8 "mail", whose ~/Maildir holds the mail) and a
// fresh tmpfs over /run. The first process of the PID namespace starts authdaemond, waits
// for its socket and starts couriertcpd; killing it ends every process of the server at
// once, and nothing global (user, file, daemon) is created or left behind. The server
// also goes when the thread that started it ends (the test process killed, say): start
// it from the test's own thread.
//
// With TLS (a certificate and key given) the POP3 port offers STLS (POP3_STARTTLS=YES,
// COURIERTLS), and a second couriertcpd puts "couriertls -server -tcpd" in front of the
// login for POP3S. STLS runs couriertls as user "courier": the key file handed to it
// (key and certificate in one PEM) belongs to group courier.
//
// Courier serves a message stored with CR LF line ends with CR CR LF line ends, and its
// login step drops whatever the client sent behind PASS before the answer came.
// A refused password costs 5 seconds.
//
// Tests call TORVANE_REQUIRE_COURIER() first: without root rights, the packages, the
// unpacked courier-pop or namespaces, they are skipped with the reason.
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

class Courier {
 public:
  // Where scripts/deps unpacks courier-pop (a folder every user can reach, since
  // courierpop3d runs as the mail user).
  static constexpr const char* CourierPopRoot = "/var/cache/torvane-test/courier-pop";

  // Empty when a private Courier can be started here, else why not.
  static std::string Unavailable();

  struct TTls {
    std::string CertFile;
    std::string KeyFile;
  };
  explicit Courier(std::string User = "user", std::string Password = "secret", const TTls* Tls = nullptr);
  ~Courier();
  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;

  const std::string& Host() const { return FHost; }
  // The POP3 port (with TLS it offers STLS) and, with TLS, the POP3S port.
  std::uint16_t Port() const { return FPort; }
  std::uint16_t TlsPort() const { return FTlsPort; }
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }

  // Places a message in the user's Maildir as raw bytes (see Maildir::Add).
  void AddMessage(const std::string& Raw) { FMail->Add(Raw); }
  // The messages the mailbox holds now, in the order added, byte for byte as stored.
  std::vector<std::string> Messages() const { return FMail->Messages(); }
  std::size_t MessageCount() const { return FMail->Count(); }
  bool WaitMessageCount(std::size_t Count, std::chrono::milliseconds Limit) const {
    return FMail->WaitCount(Count, Limit);
  }
  // What Courier logged: the POP3 and POP3S listeners (connections, logins, TLS errors)
  // and authdaemond (for a failure message).
  std::string Log() const;

 private:
  void WriteUserdb();
  void Start();
  void Stop();

  std::string FUser;
  std::string FPassword;
  std::string FHost = "127.0.0.1";
  std::filesystem::path FDir;
  std::optional<Maildir> FMail;
  std::string FTlsFile;  // key and certificate for couriertls; "" without TLS
  std::uint16_t FPort = 0;
  std::uint16_t FTlsPort = 0;
  pid_t FPid = -1;
};

}  // namespace testkit

#define TORVANE_REQUIRE_COURIER()                                                     \
  do {                                                                                \
    const std::string _Why = ::testkit::Courier::Unavailable();                       \
    if (!_Why.empty()) GTEST_SKIP() << "Courier interop skipped: " << _Why;           \
  } while (0)

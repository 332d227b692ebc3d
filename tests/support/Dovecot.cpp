// Dovecot: see Dovecot.h. The pitfalls met on Debian 12 are handled here: every folder
// on the way is world-traversable (auth runs as "dovecot", login as "dovenull"), the
// users file is readable by group dovecot, the mail belongs to uid 8 since Dovecot will
// not touch mail as root, and a refused password costs no delay.
#include "support/Dovecot.h"
#include "support/Loopback.h"
#include "support/MailServerProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/TempRoot.h"

namespace testkit {

namespace fs = std::filesystem;

namespace {

constexpr const char* DovecotProgram = "/usr/sbin/dovecot";
// The configuration pins first/last_valid_uid and gid to 8, so the users line, the home folder and
// the maildir must all use these ids.
constexpr uid_t MailUid = 8;
constexpr gid_t MailGid = 8;

// The file is truncated first. A stream that failed to open or to write throws.
void WriteText(const fs::path& P, const std::string& Text) {
  std::ofstream Out(P, std::ios::binary | std::ios::trunc);
  Out << Text;
  if (!Out) throw std::runtime_error("Dovecot harness: cannot write " + P.string());
}

}  // namespace

// Checks run in this order: the program is executable, the effective uid is root, the group
// "dovecot" exists. The first failing check gives the reason; "" means a server can be started.
std::string Dovecot::Unavailable() {
  if (::access(DovecotProgram, X_OK) != 0)
    return std::string(DovecotProgram) + " is not installed (scripts/deps installs dovecot-core and dovecot-pop3d)";
  if (::geteuid() != 0) return "a private Dovecot needs root rights to give its mail folders to uid 8";
  if (!::getgrnam("dovecot")) return "the system group \"dovecot\" is missing";
  return "";
}

// An empty introspection URL means no OAuth2 passdb and no oauth2.conf.ext.
Dovecot::Dovecot(std::string User, std::string Password, const TTls* Tls)
    : Dovecot(std::move(User), std::move(Password), Tls, "") {}

Dovecot::Dovecot(std::string User, std::string Password, TOAuth2 OAuth2, const TTls* Tls)
    : Dovecot(std::move(User), std::move(Password), Tls, std::move(OAuth2.IntrospectionURL)) {}

Dovecot::Dovecot(std::string User, std::string Password, const TTls* Tls, std::string IntrospectionURL)
    : FUser(std::move(User)), FPassword(std::move(Password)), FIntrospectionURL(std::move(IntrospectionURL)) {
  if (Tls) {
    FTls = *Tls;
    FHost = "127.0.0.2";
  }
  // mkdtemp fills in the XXXXXX in place, through the writable buffer of Templ.
  std::string Templ = "/tmp/torvane-dovecot.XXXXXX";
  if (!::mkdtemp(Templ.data())) throw std::runtime_error("Dovecot harness: mkdtemp failed");
  FDir = Templ;
  try {
    // rwxr-xr-x, so the unprivileged Dovecot processes can traverse the folder into run, state and
    // home.
    fs::permissions(FDir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(FDir / "run");
    fs::create_directories(FDir / "state");
    fs::create_directories(FDir / "home");
    // Home goes to 8:8 before the maildir inside it is created with the same ids.
    if (::chown((FDir / "home").c_str(), MailUid, MailGid) != 0) throw std::runtime_error("Dovecot harness: chown failed");
    FMail.emplace(FDir / "home" / "Maildir", MailUid, MailGid);

    const fs::path Users = FDir / "users";
    // passwd-file fields: user, {PLAIN} password, uid 8, gid 8, empty gecos, home, empty shell and
    // extra fields.
    WriteText(Users, FUser + ":{PLAIN}" + FPassword + ":8:8::" + (FDir / "home").string() + "::\n");
    if (!FIntrospectionURL.empty())
      WriteText(FDir / "oauth2.conf.ext", "introspection_mode = post\n"
                                          "introspection_url = " + FIntrospectionURL + "\n"
                                          "force_introspection = yes\n"
                                          "username_attribute = username\n"
                                          "active_attribute = active\n"
                                          "active_value = true\n");
    // The users file becomes mode 0640 for group dovecot, so the auth process can read it without
    // reading it as root.
    GiveToGroup(Users.string(), "dovecot", 0640, "Dovecot");
    Start();
  } catch (...) {
    std::error_code Ec;
    fs::remove_all(FDir, Ec);
    throw;
  }
}

// The server is stopped before the folder it uses is removed.
Dovecot::~Dovecot() {
  Stop();
  std::error_code Ec;
  fs::remove_all(FDir, Ec);
}

void Dovecot::Start() {
  const fs::path Conf = FDir / "dovecot.conf";
  // Up to three attempts, each with fresh ports. A port found free here can be taken before
  // Dovecot binds it, which makes the master exit at once.
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    FPort = FreeLoopbackPort();
    const bool Tls = !FTls.CertFile.empty();
    FTlsPort = Tls ? FreeLoopbackPort() : 0;
    std::ostringstream C;
    C << "base_dir = " << (FDir / "run").string() << "\n"
      << "state_dir = " << (FDir / "state").string() << "\n"
      << "log_path = " << (FDir / "dovecot.log").string() << "\n"
      << "protocols = pop3\n"
      << "listen = " << FHost << "\n";
    if (Tls)
      C << "ssl = required\nssl_cert = <" << FTls.CertFile << "\nssl_key = <" << FTls.KeyFile
        << "\nssl_min_protocol = TLSv1.2\ndisable_plaintext_auth = yes\n";
    else
      C << "ssl = no\ndisable_plaintext_auth = no\n";
    // With OAuth2, the passwd-file passdb takes PLAIN and LOGIN, and the oauth2 passdb takes
    // XOAUTH2 and OAUTHBEARER.
    C << "auth_mechanisms = plain" << (FIntrospectionURL.empty() ? "" : " login xoauth2 oauthbearer") << "\n"
      << "auth_failure_delay = 0\n"
      << "first_valid_uid = 8\nlast_valid_uid = 8\nfirst_valid_gid = 8\nlast_valid_gid = 8\n"
      << "mail_location = maildir:~/Maildir\n"
      << "passdb {\n  driver = passwd-file\n  args = " << (FDir / "users").string() << "\n"
      << (FIntrospectionURL.empty() ? "" : "  mechanisms = plain login\n") << "}\n"
      << (FIntrospectionURL.empty() ? ""
                                    : "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " +
                                          (FDir / "oauth2.conf.ext").string() + "\n}\n")
      << "userdb {\n  driver = passwd-file\n  args = " << (FDir / "users").string() << "\n}\n"
      << "service pop3-login {\n  inet_listener pop3 {\n    address = " << FHost << "\n    port = " << FPort
      << "\n  }\n  inet_listener pop3s {\n    address = " << FHost << "\n    port = " << FTlsPort
      << (Tls ? "\n    ssl = yes" : "") << "\n  }\n}\n";
    WriteText(Conf, C.str());

    const std::string Out = (FDir / "dovecot.out").string();
    // The child gets its own process group and sends stdout and stderr to dovecot.out (appended
    // across attempts). It runs Dovecot with -F, so the forked pid stays the master that Stop
    // kills and reaps. A failed exec ends with 127, which the waitpid below sees as an early exit.
    const pid_t Pid = ::fork();
    if (Pid < 0) throw std::runtime_error("Dovecot harness: fork failed");
    if (Pid == 0) {
      ::setpgid(0, 0);  // Dovecot's processes form a group of their own, stopped as one
      const int Fd = ::open(Out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (Fd >= 0) {
        ::dup2(Fd, 1);
        ::dup2(Fd, 2);
      }
      ::execl(DovecotProgram, DovecotProgram, "-F", "-c", Conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    FPid = Pid;
    // The master binds its listener before it forks the login processes, so a connect
    // succeeds early and the greeting follows once they run.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Checks every 20 ms, for up to 15 s, whether the master has exited or greets on FPort.
    while (std::chrono::steady_clock::now() < Deadline) {
      int Status;
      if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
        FPid = -1;
        break;  // ended at once: most likely the port was taken meanwhile; try another
      }
      if (Pop3GreetingSeen(FHost, FPort)) return;
      ::poll(nullptr, 0, 20);
    }
    // Reached on an early exit (FPid already -1, so Stop does nothing) or on the deadline. Either
    // way, the next attempt starts with no child left.
    Stop();
  }
  // After three failed attempts, the error carries Dovecot's log and the child's captured output.
  throw std::runtime_error("Dovecot harness: dovecot did not start:\n" + Log() + ReadFile(FDir / "dovecot.out"));
}

void Dovecot::Stop() {
  // FPid is -1 after a stop or a failed start, so a second call does nothing.
  if (FPid <= 0) return;
  // The test is over; an orderly shutdown would only cost time. Every process of the
  // group goes at once, the master is reaped here, its children by init.
  ::kill(-FPid, SIGKILL);
  ::kill(FPid, SIGKILL);
  // Waits up to 10 s for the master to be reaped, so no zombie remains.
  ReapWithin(FPid, std::chrono::seconds(10));
  FPid = -1;
}

std::string Dovecot::Stored(const std::string& Crlf) { return Maildir::Stored(Crlf); }

// FMail is set once the constructor has returned, so these calls need no check.
void Dovecot::AddMessage(const std::string& Raw) { FMail->Add(Raw); }

std::vector<std::string> Dovecot::Messages() const { return FMail->Messages(); }

std::size_t Dovecot::MessageCount() const { return FMail->Count(); }

bool Dovecot::WaitMessageCount(std::size_t Count, std::chrono::milliseconds Limit) const {
  return FMail->WaitCount(Count, Limit);
}

std::string Dovecot::Log() const { return ReadFile(FDir / "dovecot.log"); }

}  // namespace testkit

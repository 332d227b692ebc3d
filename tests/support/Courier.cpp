// Courier: see Courier.h. The server's processes are started from a fork of the test
// process, which has threads: everything the children need (argument and environment
// arrays, paths) is built before the fork, and the children make system calls only.
#include "support/Courier.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/Base64.h"
#include "support/Loopback.h"
#include "support/MailServerProcess.h"
#include "support/TempRoot.h"

namespace testkit {

namespace fs = std::filesystem;

namespace {

constexpr uid_t MailUid = 8;
constexpr gid_t MailGid = 8;
constexpr const char* Tcpd = "/usr/sbin/couriertcpd";
constexpr const char* CourierTls = "/usr/bin/couriertls";
constexpr const char* AuthDaemond = "/usr/lib/courier/courier-authlib/authdaemond";
constexpr const char* UserdbModule = "/usr/lib/courier-authlib/libauthuserdb.so";
constexpr const char* MakeUserdb = "/usr/sbin/makeuserdb";
constexpr const char* ConfDir = "/etc/courier";  // compiled into authlib, as is the socket
constexpr const char* AuthSocket = "/run/courier/authdaemon/socket";
constexpr const char* PackagesHint =
    " is not installed (scripts/deps installs courier-base, courier-authlib, courier-authdaemon and "
    "courier-authlib-userdb)";

std::string PopProgram(const char* Name) {
  return std::string(Courier::CourierPopRoot) + "/usr/lib/courier/courier/" + Name;
}

void WriteText(const fs::path& P, const std::string& Text, mode_t Mode) {
  {
    std::ofstream Out(P, std::ios::binary | std::ios::trunc);
    Out << Text;
    if (!Out.flush()) throw std::runtime_error("Courier harness: cannot write " + P.string());
  }
  if (::chmod(P.c_str(), Mode) != 0) throw std::runtime_error("Courier harness: cannot chmod " + P.string());
}

// "{SHA256}" and the base64 of the password's SHA-256: a userdb password authlib checks.
std::string UserdbPassword(const std::string& Password) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned Size = 0;
  if (EVP_Digest(Password.data(), Password.size(), Digest, &Size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("Courier harness: SHA-256 failed");
  return "{SHA256}" + platform::Base64Encode(std::string_view(reinterpret_cast<const char*>(Digest), Size));
}

// A program to run in the server, with its arguments and a clean environment, as the
// exec calls take them; its standard output and error go to Log.
struct TProgram {
  TProgram(std::vector<std::string> A, std::vector<std::string> E, std::string L)
      : Args(std::move(A)), Env(std::move(E)), Log(std::move(L)) {
    for (auto& S : Args) ArgP.push_back(S.data());
    ArgP.push_back(nullptr);
    for (auto& S : Env) EnvP.push_back(S.data());
    EnvP.push_back(nullptr);
  }
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  std::vector<std::string> Args;
  std::vector<std::string> Env;
  std::string Log;
  std::vector<char*> ArgP;
  std::vector<char*> EnvP;
};

// Everything the first process of the server needs.
struct TPlan {
  std::string EtcDir;  // bound over /etc/courier
  const TProgram* AuthDaemon;
  const TProgram* Pop3;
  const TProgram* Pop3s;  // nullptr without TLS
};

// Writes "courier harness: What (errno N)" to standard error; the harness shows it.
void Say(const char* What, int Errno) {
  char Num[16];
  int Len = 0;
  char Rev[16];
  unsigned V = static_cast<unsigned>(Errno);
  do Rev[Len++] = static_cast<char>('0' + V % 10); while ((V /= 10) != 0 && Len < 15);
  for (int I = 0; I < Len; ++I) Num[I] = Rev[Len - 1 - I];
  static const char Head[] = "courier harness: ";
  (void)!::write(2, Head, sizeof Head - 1);
  (void)!::write(2, What, std::strlen(What));
  (void)!::write(2, " (errno ", 8);
  (void)!::write(2, Num, static_cast<std::size_t>(Len));
  (void)!::write(2, ")\n", 2);
}

[[noreturn]] void Fail(const char* What) {
  Say(What, errno);
  ::_exit(2);
}

pid_t Spawn(const TProgram& P) {
  const pid_t Pid = ::fork();
  if (Pid != 0) return Pid;
  const int Fd = ::open(P.Log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (Fd >= 0) {
    ::dup2(Fd, 1);
    ::dup2(Fd, 2);
  }
  ::execve(P.ArgP[0], P.ArgP.data(), P.EnvP.data());
  Fail(P.ArgP[0]);
}

// The first process of the server's PID namespace: private /etc/courier and /run,
// authdaemond, then the listeners; it reaps every orphan and ends when one of its own
// programs ends (the kernel then kills the rest of the namespace).
[[noreturn]] void RunServer(const TPlan& Plan) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("making / private");
  if (::mount(Plan.EtcDir.c_str(), ConfDir, nullptr, MS_BIND, nullptr) != 0) Fail("binding /etc/courier");
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) Fail("mounting /run");
  if (::mkdir("/run/courier", 0755) != 0 || ::mkdir("/run/courier/authdaemon", 0755) != 0)
    Fail("creating /run/courier/authdaemon");

  const pid_t Auth = Spawn(*Plan.AuthDaemon);
  if (Auth < 0) Fail("forking authdaemond");
  for (int Waited = 0; ::access(AuthSocket, F_OK) != 0; Waited += 5) {
    int Status;
    if (Waited > 10000 || ::waitpid(Auth, &Status, WNOHANG) == Auth) Fail("authdaemond made no socket");
    ::poll(nullptr, 0, 5);
  }
  const pid_t Pop3 = Spawn(*Plan.Pop3);
  const pid_t Pop3s = Plan.Pop3s ? Spawn(*Plan.Pop3s) : 0;
  if (Pop3 < 0 || Pop3s < 0) Fail("forking couriertcpd");
  for (;;) {
    int Status;
    const pid_t Ended = ::wait(&Status);
    if (Ended < 0 && errno != EINTR) Fail("waiting");
    if (Ended == Auth) Fail("authdaemond ended");
    if (Ended == Pop3 || Ended == Pop3s) Fail("couriertcpd ended (its port taken?)");
  }
}

// True when something listens on 127.0.0.1:Port (couriertcpd listens on an IPv6
// socket, on the mapped address).
bool Listening(std::uint16_t Port) {
  char Hex[8];
  std::snprintf(Hex, sizeof Hex, ":%04X", Port);
  for (const char* Table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream In(ReadFile(Table));
    std::string Line;
    while (std::getline(In, Line)) {
      std::istringstream F(Line);
      std::string Slot, Local, Remote, State;
      F >> Slot >> Local >> Remote >> State;
      if (State == "0A" && Local.size() > 5 && Local.compare(Local.size() - 5, 5, Hex) == 0) return true;
    }
  }
  return false;
}

// The mount and PID namespaces work here (not in every container).
bool NamespacesWork() {
  const pid_t Pid = ::fork();
  if (Pid == 0) ::_exit(::unshare(CLONE_NEWNS | CLONE_NEWPID) == 0 ? 0 : 1);
  int Status = 0;
  return Pid > 0 && ::waitpid(Pid, &Status, 0) == Pid && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

}  // namespace

std::string Courier::Unavailable() {
  if (::geteuid() != 0) return "a private Courier needs root rights (mount and PID namespaces, mail of uid 8)";
  for (const char* P : {Tcpd, CourierTls, AuthDaemond, MakeUserdb})
    if (::access(P, X_OK) != 0) return std::string(P) + PackagesHint;
  if (::access(UserdbModule, R_OK) != 0) return std::string(UserdbModule) + PackagesHint;
  struct stat St;
  if (::stat(ConfDir, &St) != 0 || !S_ISDIR(St.st_mode)) return std::string(ConfDir) + PackagesHint;
  if (!::getgrnam("courier")) return "the system group \"courier\" is missing (courier-base creates it)";
  for (const char* Name : {"courierpop3login", "courierpop3d"})
    if (::access(PopProgram(Name).c_str(), X_OK) != 0)
      return PopProgram(Name) + " is missing (scripts/deps unpacks courier-pop into " + CourierPopRoot + ")";
  static const bool Namespaces = NamespacesWork();
  if (!Namespaces) return "mount and PID namespaces cannot be made here";
  return "";
}

Courier::Courier(std::string User, std::string Password, const TTls* Tls)
    : FUser(std::move(User)), FPassword(std::move(Password)) {
  std::string Templ = "/tmp/torvane-courier.XXXXXX";
  if (!::mkdtemp(Templ.data())) throw std::runtime_error("Courier harness: mkdtemp failed");
  FDir = Templ;
  try {
    // courierpop3d runs as the mail user: it must reach the home folder.
    fs::permissions(FDir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(FDir / "etc");
    fs::create_directories(FDir / "home");
    if (::chown((FDir / "home").c_str(), MailUid, MailGid) != 0)
      throw std::runtime_error("Courier harness: cannot give the home folder to uid 8");
    FMail.emplace(FDir / "home" / "Maildir", MailUid, MailGid);
    WriteUserdb();
    if (Tls) {
      // couriertls reads key and certificate from one file, as user courier for STLS.
      FTlsFile = (FDir / "tls.pem").string();
      WriteText(FTlsFile, ReadFile(Tls->KeyFile) + ReadFile(Tls->CertFile), 0640);
      GiveToGroup(FTlsFile, "courier", 0640, "Courier");
    }
    Start();
  } catch (...) {
    std::error_code Ec;
    fs::remove_all(FDir, Ec);
    throw;
  }
}

Courier::~Courier() {
  Stop();
  std::error_code Ec;
  fs::remove_all(FDir, Ec);
}

void Courier::WriteUserdb() {
  const fs::path Etc = FDir / "etc";
  const std::string Home = (FDir / "home").string();
  WriteText(Etc / "authdaemonrc",
            "authmodulelist=\"authuserdb\"\n"
            "authmodulelistorig=\"authuserdb\"\n"
            "daemons=1\n"
            "DEBUG_LOGIN=1\n"
            "DEFAULTOPTIONS=\"\"\n",
            0644);
  WriteText(Etc / "userdb",
            FUser + "\tuid=" + std::to_string(MailUid) + "|gid=" + std::to_string(MailGid) + "|home=" + Home +
                "|mail=" + Home + "/Maildir|systempw=" + UserdbPassword(FPassword) + "\n",
            0600);
  // makeuserdb turns it into the userdb.dat and userdbshadow.dat authuserdb reads.
  const std::string Userdb = (Etc / "userdb").string();
  const std::string Out = (FDir / "makeuserdb.out").string();
  const pid_t Pid = ::fork();
  if (Pid < 0) throw std::runtime_error("Courier harness: fork failed");
  if (Pid == 0) {
    const int Fd = ::open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (Fd >= 0) {
      ::dup2(Fd, 1);
      ::dup2(Fd, 2);
    }
    ::execl(MakeUserdb, MakeUserdb, "-f", Userdb.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!ReapWithin(Pid, std::chrono::seconds(20))) {
    ::kill(Pid, SIGKILL);
    ReapWithin(Pid, std::chrono::seconds(5));
  }
  if (!fs::exists(Etc / "userdb.dat") || !fs::exists(Etc / "userdbshadow.dat"))
    throw std::runtime_error("Courier harness: makeuserdb failed: " + ReadFile(Out));
}

void Courier::Start() {
  const std::string Out = (FDir / "courier.out").string();
  const std::string Login = PopProgram("courierpop3login"), Pop3d = PopProgram("courierpop3d");
  const std::string Path = "PATH=/usr/bin:/bin";
  const bool Tls = !FTlsFile.empty();
  const TProgram AuthDaemon({AuthDaemond}, {Path}, (FDir / "authdaemond.log").string());
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    FPort = FreeLoopbackPort();
    FTlsPort = Tls ? FreeLoopbackPort() : 0;
    const std::vector<std::string> TcpdOptions = {"-address=" + FHost, "-nodnslookup", "-noidentlookup",
                                                  "-maxprocs=40", "-maxperip=40"};
    std::vector<std::string> Pop3Args = {Tcpd};
    Pop3Args.insert(Pop3Args.end(), TcpdOptions.begin(), TcpdOptions.end());
    std::vector<std::string> Pop3sArgs = Pop3Args;
    Pop3Args.insert(Pop3Args.end(), {"-stderr=" + (FDir / "pop3.log").string(), std::to_string(FPort), Login,
                                     Pop3d, "Maildir"});
    Pop3sArgs.insert(Pop3sArgs.end(), {"-stderr=" + (FDir / "pop3s.log").string(), std::to_string(FTlsPort),
                                       CourierTls, "-server", "-tcpd", Login, Pop3d, "Maildir"});
    std::vector<std::string> Pop3Env = {Path};
    if (Tls)
      Pop3Env.insert(Pop3Env.end(),
                     {"POP3_STARTTLS=YES", std::string("COURIERTLS=") + CourierTls, "TLS_CERTFILE=" + FTlsFile});
    const TProgram Pop3(Pop3Args, Pop3Env, Out);
    const TProgram Pop3s(Pop3sArgs, {Path, "POP3_TLS=1", "POP3_STARTTLS=NO", "TLS_CERTFILE=" + FTlsFile}, Out);
    const TPlan Plan{(FDir / "etc").string(), &AuthDaemon, &Pop3, Tls ? &Pop3s : nullptr};

    const pid_t Parent = ::getpid();
    const pid_t Pid = ::fork();
    if (Pid < 0) throw std::runtime_error("Courier harness: fork failed");
    if (Pid == 0) {
      // Gone with the test process, even when that is killed: the server with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != Parent) ::_exit(1);
      ::setpgid(0, 0);
      const int Fd = ::open(Out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int Null = ::open("/dev/null", O_RDONLY);
      if (Fd < 0 || Null < 0) ::_exit(1);
      ::dup2(Null, 0);
      ::dup2(Fd, 1);
      ::dup2(Fd, 2);
      ::close_range(3, ~0U, 0);  // the test's own sockets stay out of the server
      if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) Fail("unshare");
      const pid_t Init = ::fork();
      if (Init < 0) Fail("forking the server");
      if (Init == 0) RunServer(Plan);
      int Status;
      while (::waitpid(Init, &Status, 0) < 0)
        if (errno != EINTR) Fail("waiting for the server");
      ::_exit(WIFEXITED(Status) ? WEXITSTATUS(Status) : 3);
    }
    FPid = Pid;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < Deadline) {
      int Status;
      if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
        FPid = -1;
        break;  // most likely a port was taken meanwhile: try others
      }
      if (Pop3GreetingSeen(FHost, FPort) && (!Tls || Listening(FTlsPort))) return;
      ::poll(nullptr, 0, 10);
    }
    Stop();
  }
  throw std::runtime_error("Courier harness: courier did not start:\n" + Log());
}

void Courier::Stop() {
  if (FPid <= 0) return;
  // The group holds the middle process and the server's first process; once that one
  // is gone the kernel kills the rest of its PID namespace (couriertcpd and the login
  // processes make process groups of their own, which a group kill would miss).
  ::kill(-FPid, SIGKILL);
  ::kill(FPid, SIGKILL);
  ReapWithin(FPid, std::chrono::seconds(10));
  FPid = -1;
}

std::string Courier::Log() const {
  std::string All;
  for (const char* Name : {"courier.out", "pop3.log", "pop3s.log", "authdaemond.log"}) {
    const std::string Text = ReadFile(FDir / Name);
    if (!Text.empty()) All += std::string("--- ") + Name + "\n" + Text;
  }
  return All;
}

}  // namespace testkit

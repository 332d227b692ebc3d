// pppd processes, their pid files and interfaces, and starting and stopping them.
#include "dialup/providers/pppLinks.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/Root.h"
#include "platform/UniqueFd.h"

namespace ppp {
namespace {

using platform::TUniqueFd;

std::string ReadProcFile(pid_t Pid, const char* What, std::size_t Limit = 4096) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/" + What, std::ios::binary);
  std::string Text(Limit, '\0');
  In.read(Text.data(), static_cast<std::streamsize>(Limit));
  Text.resize(static_cast<std::size_t>(In.gcount()));
  return Text;
}

bool ParsePid(std::string_view Text, pid_t& Pid) {
  const auto End = Text.data() + Text.size();
  const auto [Ptr, Ec] = std::from_chars(Text.data(), End, Pid);
  return Ec == std::errc() && Ptr == End && Pid > 1;
}

// The arguments of a process's command line.
std::vector<std::string> CommandLine(pid_t Pid) {
  const std::string Text = ReadProcFile(Pid, "cmdline", 64 * 1024);
  std::vector<std::string> Args;
  std::size_t Start = 0;
  for (std::size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] != '\0') continue;
    Args.push_back(Text.substr(Start, I - Start));
    Start = I + 1;
  }
  return Args;
}

bool ValidInterfaceName(const std::string& Name) {
  return !Name.empty() && Name.size() < IFNAMSIZ && Name.find('/') == std::string::npos &&
         Name != "." && Name != "..";
}

std::string AddressText(const sockaddr* Address) {
  char Text[INET_ADDRSTRLEN] = {};
  if (!Address || Address->sa_family != AF_INET) return "0.0.0.0";
  const auto* In = reinterpret_cast<const sockaddr_in*>(Address);
  if (!::inet_ntop(AF_INET, &In->sin_addr, Text, sizeof Text)) return "0.0.0.0";
  return Text;
}

struct TSpawnReport {
  char Tag;   // 'P': the pid of the started program; 'E': errno of a failed exec
  int Value;
};

}  // namespace

bool IsLivePppd(pid_t Pid) {
  if (Pid <= 1) return false;
  if (ReadProcFile(Pid, "comm") != "pppd\n") return false;
  // A process that has exited but is not yet reaped still has its /proc entry.
  const std::string Stat = ReadProcFile(Pid, "stat");
  const auto Paren = Stat.rfind(')');
  if (Paren == std::string::npos || Paren + 2 >= Stat.size()) return false;
  const char State = Stat[Paren + 2];
  return State != 'Z' && State != 'X';
}

std::optional<TLink> LiveLink(const std::string& Name) {
  std::ifstream In(platform::MachinePath("run/ppp-" + Name + ".pid"));
  std::string PidLine, InterfaceLine;
  if (!In || !std::getline(In, PidLine)) return std::nullopt;
  std::getline(In, InterfaceLine);
  TLink Link;
  if (!ParsePid(PidLine, Link.Pid) || !IsLivePppd(Link.Pid)) return std::nullopt;
  if (ValidInterfaceName(InterfaceLine)) Link.Interface = InterfaceLine;
  return Link;
}

std::optional<pid_t> PppdFor(const std::string& Name) {
  if (const auto Link = LiveLink(Name)) return Link->Pid;
  DIR* Proc = ::opendir("/proc");
  if (!Proc) return std::nullopt;
  std::optional<pid_t> Found;
  // Exactly as StartPppd runs it, program path included (an interpreter may stand
  // before it), so that another machine root's pppd of the same name never matches.
  const std::vector<std::string> Tail{platform::MachinePath("usr/sbin/pppd"), "call", Name,
                                      "linkname", Name};
  while (const dirent* Item = ::readdir(Proc)) {
    pid_t Pid = 0;
    if (!ParsePid(Item->d_name, Pid) || !IsLivePppd(Pid)) continue;
    const auto Args = CommandLine(Pid);
    if (Args.size() >= Tail.size() &&
        std::equal(Tail.begin(), Tail.end(), Args.end() - static_cast<long>(Tail.size()))) {
      Found = Pid;
      break;
    }
  }
  ::closedir(Proc);
  return Found;
}

std::optional<TAddresses> InterfaceAddresses(const std::string& Interface) {
  ifaddrs* List = nullptr;
  if (::getifaddrs(&List) != 0) return std::nullopt;
  std::optional<TAddresses> Result;
  for (const ifaddrs* A = List; A; A = A->ifa_next) {
    if (!A->ifa_addr || A->ifa_addr->sa_family != AF_INET || Interface != A->ifa_name) continue;
    TAddresses Addresses;
    Addresses.Local = AddressText(A->ifa_addr);
    Addresses.Remote = (A->ifa_flags & IFF_POINTOPOINT) ? AddressText(A->ifa_dstaddr) : "0.0.0.0";
    Result = Addresses;
    break;
  }
  ::freeifaddrs(List);
  return Result;
}

pid_t StartPppd(const std::string& Name, ras::DWORD& Error) {
  const std::string Program = platform::MachinePath("usr/sbin/pppd");
  if (::access(Program.c_str(), X_OK) != 0) {
    Error = ras::ERROR_FILE_NOT_FOUND;
    return 0;
  }
  // Everything the children need is prepared here: after fork only
  // async-signal-safe calls are made.
  std::vector<std::string> Args{Program, "call", Name, "linkname", Name};
  std::vector<char*> Argv;
  for (auto& A : Args) Argv.push_back(A.data());
  Argv.push_back(nullptr);

  TUniqueFd Null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  int Fds[2];
  if (!Null.Valid() || ::pipe2(Fds, O_CLOEXEC) != 0) {
    Error = ras::ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
  TUniqueFd ReadEnd(Fds[0]), WriteEnd(Fds[1]);

  const pid_t Middle = ::fork();
  if (Middle < 0) {
    Error = ras::ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
  if (Middle == 0) {
    // The middle process only forks pppd and reports its pid, so that pppd is
    // nobody's child here and needs no reaping.
    const pid_t Child = ::fork();
    if (Child == 0) {
      ::setsid();
      sigset_t None;
      ::sigemptyset(&None);
      ::sigprocmask(SIG_SETMASK, &None, nullptr);
      struct sigaction Default {};
      Default.sa_handler = SIG_DFL;
      for (int Sig = 1; Sig < NSIG; ++Sig) ::sigaction(Sig, &Default, nullptr);
      ::dup2(Null.Get(), 0);
      ::dup2(Null.Get(), 1);
      ::dup2(Null.Get(), 2);
      ::dup2(WriteEnd.Get(), 3);  // closes at exec; carries errno if exec fails
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
      ::close_range(4, ~0U, 0);
      ::execv(Argv[0], Argv.data());
      const TSpawnReport Failed{'E', errno};
      [[maybe_unused]] auto N = ::write(3, &Failed, sizeof Failed);
      ::_exit(127);
    }
    const TSpawnReport Started{Child > 0 ? 'P' : 'E', Child > 0 ? Child : errno};
    [[maybe_unused]] auto N = ::write(WriteEnd.Get(), &Started, sizeof Started);
    ::_exit(0);
  }

  WriteEnd.Reset();
  int Status = 0;
  while (::waitpid(Middle, &Status, 0) < 0 && errno == EINTR) {
  }
  // Reports arrive until the started program has exec'd (or failed to).
  pid_t Started = 0;
  int ExecErrno = 0;
  for (;;) {
    TSpawnReport Report{};
    const ssize_t N = ::read(ReadEnd.Get(), &Report, sizeof Report);
    if (N < 0 && errno == EINTR) continue;
    if (N != static_cast<ssize_t>(sizeof Report)) break;
    if (Report.Tag == 'P') Started = Report.Value;
    else ExecErrno = Report.Value ? Report.Value : EIO;
  }
  if (Started <= 0 || ExecErrno != 0) {
    Error = ras::ERROR_PORT_NOT_AVAILABLE;
    return 0;
  }
  return Started;
}

bool TerminatePppd(pid_t Pid) {
  if (Pid <= 1) return false;
  // Called through syscall: this C library's header declares the wrappers without C linkage.
  TUniqueFd Process(static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0)));
  if (!Process.Valid()) return false;
  if (!IsLivePppd(Pid)) return false;  // checked after the pidfd pins the process
  return ::syscall(SYS_pidfd_send_signal, Process.Get(), SIGTERM, nullptr, 0) == 0;
}

}  // namespace ppp

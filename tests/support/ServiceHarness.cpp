/*
 * Stands in for the service manager around TorvaneService. It provides a datagram socket the child
 * can write notify messages to, and a posix_spawn child whose standard output is piped back and
 * drained by Wait. It also writes a shell-script systemctl whose unit state is a set of files
 * under the test root, and runs a loopback listener whose thread accepts connections and never
 * answers. Time limits become steady-clock deadlines, which MillisLeft turns into poll timeouts.
 * The systemctl accessors read and write the same files the script does, so a test can prime or
 * inspect state between the service's calls.
 */
#include "support/ServiceHarness.h"
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testkit {

namespace {

using Clock = std::chrono::steady_clock;

// The remaining time is clamped at 0, so after the deadline poll returns at once instead of
// getting a negative (infinite) timeout.
int MillisLeft(Clock::time_point Deadline) {
  const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now());
  return Left.count() < 0 ? 0 : static_cast<int>(Left.count());
}

void WriteText(const std::filesystem::path& Path, const std::string& Text) {
  // Missing parent folders are created first. trunc replaces earlier content, so each write states
  // the whole fact.
  std::filesystem::create_directories(Path.parent_path());
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Text;
  if (!Out) throw std::runtime_error("cannot write " + Path.string());
}

// The script keeps one file per fact: "active.<unit>" (its ActiveState while not
// inactive), "stopping.<unit>" (queries left before a stop completes),
// "enabled.<unit>", "masked.<unit>", "fail.<command>", "stop-delay" and "calls".
const char* const SystemctlScript = R"(#!/bin/sh
# Stand-in for systemctl in the service tests.
state='@STATE@'
mkdir -p "$state"
printf '%s\n' "$*" >> "$state/calls"
cmd=$1
shift
unit=
for a in "$@"; do
  case $a in -*) ;; *) unit=$a ;; esac
done
[ -f "$state/fail.$cmd" ] && exit 1
case $cmd in
  daemon-reload) ;;
  enable) : > "$state/enabled.$unit" ;;
  disable) rm -f "$state/enabled.$unit" ;;
  mask) : > "$state/masked.$unit" ;;
  unmask) rm -f "$state/masked.$unit" ;;
  start) echo active > "$state/active.$unit" ;;
  stop)
    if [ -f "$state/active.$unit" ]; then
      if [ -f "$state/stop-delay" ]; then cp "$state/stop-delay" "$state/stopping.$unit"
      else echo 0 > "$state/stopping.$unit"; fi
      echo deactivating > "$state/active.$unit"
    fi ;;
  show)
    s=inactive
    [ -f "$state/active.$unit" ] && s=$(cat "$state/active.$unit")
    if [ "$s" = deactivating ]; then
      n=$(cat "$state/stopping.$unit")
      if [ "$n" -gt 0 ]; then echo $((n - 1)) > "$state/stopping.$unit"
      else s=inactive; rm -f "$state/active.$unit" "$state/stopping.$unit"; fi
    fi
    echo "ActiveState=$s" ;;
  *) echo "systemctl stand-in: unknown command $cmd" >&2; exit 1 ;;
esac
exit 0
)";

}  // namespace

std::string ServiceProgram() { return std::string(TORVANE_BIN_DIR) + "/TorvaneService"; }

// ---------------------------------------------------------------------------------
// TNotifySocket

TNotifySocket::TNotifySocket(const std::filesystem::path& Path) : FPath(Path) {
  // SOCK_CLOEXEC keeps this socket out of children such as the spawned service.
  FFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un Addr{};
  Addr.sun_family = AF_UNIX;
  const std::string P = Path.string();
  // The path must fit in sun_path together with its terminating NUL, which the memcpy below
  // copies.
  if (FFd < 0 || P.size() >= sizeof Addr.sun_path) throw std::runtime_error("notify socket");
  std::memcpy(Addr.sun_path, P.c_str(), P.size() + 1);
  if (bind(FFd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0)
    throw std::runtime_error("cannot bind notify socket " + P);
  FAddress = P;
}

TNotifySocket::TNotifySocket() {
  // The pid plus a per-process counter keep names distinct between sockets of one test and between
  // test processes running at the same time.
  static std::atomic<int> Serial{0};
  FFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) throw std::runtime_error("notify socket");
  const std::string Name = "torvane-test-notify-" + std::to_string(getpid()) + "-" +
                           std::to_string(Serial.fetch_add(1));
  sockaddr_un Addr{};
  Addr.sun_family = AF_UNIX;
  // An abstract name starts after a NUL first byte (left zero by Addr{}) and is not
  // NUL-terminated. Its length comes only from the address size passed to bind.
  std::memcpy(Addr.sun_path + 1, Name.data(), Name.size());
  const auto Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + Name.size());
  if (bind(FFd, reinterpret_cast<sockaddr*>(&Addr), Length) != 0)
    throw std::runtime_error("cannot bind abstract notify socket");
  // '@' is how $NOTIFY_SOCKET spells the leading NUL of an abstract name.
  FAddress = "@" + Name;
}

TNotifySocket::~TNotifySocket() {
  if (FFd >= 0) close(FFd);
  // Only the path constructor sets FPath, since an abstract socket leaves no file behind.
  if (!FPath.empty()) {
    std::error_code Ec;
    std::filesystem::remove(FPath, Ec);
  }
}

std::optional<std::string> TNotifySocket::Receive(std::chrono::milliseconds Limit) {
  const auto Deadline = Clock::now() + Limit;
  for (;;) {
    pollfd P{FFd, POLLIN, 0};
    const int R = poll(&P, 1, MillisLeft(Deadline));
    // EINTR restarts the poll with the time left. A timeout or any other poll failure ends with
    // nullopt.
    if (R < 0 && errno == EINTR) continue;
    if (R <= 0) return std::nullopt;
    char Buffer[4096];
    const ssize_t N = recv(FFd, Buffer, sizeof Buffer, 0);
    if (N < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Each recv on a datagram socket takes one datagram, so each call yields one message.
    return std::string(Buffer, static_cast<std::size_t>(N));
  }
}

// ---------------------------------------------------------------------------------
// TChildProcess

TChildProcess::TChildProcess(const std::string& Program, const std::vector<std::string>& Args,
                             const std::vector<std::pair<std::string, std::string>>& Set,
                             const std::vector<std::string>& Unset) {
  std::vector<std::string> Env;
  for (char** E = environ; *E; ++E) {
    const std::string Entry = *E;
    const std::string Name = Entry.substr(0, Entry.find('='));
    bool Drop = false;
    // Variables named in Set are dropped here and appended below, so Set replaces them rather than
    // doubling them. By default NOTIFY_SOCKET is dropped, so the test process's own value never
    // reaches the child.
    for (const auto& U : Unset) Drop = Drop || U == Name;
    for (const auto& [K, V] : Set) Drop = Drop || K == Name;
    if (!Drop) Env.push_back(Entry);
  }
  for (const auto& [K, V] : Set) Env.push_back(K + "=" + V);
  std::vector<char*> Envp;
  // Envp and Argv point into Env and ArgStrings, which stay alive as locals until posix_spawn has
  // returned.
  for (auto& E : Env) Envp.push_back(E.data());
  Envp.push_back(nullptr);

  std::vector<std::string> ArgStrings{Program};
  ArgStrings.insert(ArgStrings.end(), Args.begin(), Args.end());
  std::vector<char*> Argv;
  for (auto& A : ArgStrings) Argv.push_back(A.data());
  Argv.push_back(nullptr);

  int Fds[2];
  // Both pipe ends are close-on-exec. The child keeps only the write end, which adddup2 installs
  // as its descriptor 1; dup2 clears close-on-exec on the copy.
  if (pipe2(Fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Fds[1], 1);
  posix_spawnattr_t Attr;
  posix_spawnattr_init(&Attr);
  sigset_t None;
  sigemptyset(&None);
  // The child starts with no blocked signals, even if the calling thread blocks some, so signals
  // sent through Signal reach it.
  posix_spawnattr_setsigmask(&Attr, &None);
  posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGMASK);
  const int Error = posix_spawn(&FPid, Program.c_str(), &Actions, &Attr, Argv.data(), Envp.data());
  posix_spawn_file_actions_destroy(&Actions);
  posix_spawnattr_destroy(&Attr);
  // The parent closes its write end, so the read end reports end of file once every holder of the
  // child's stdout has gone. Wait relies on this.
  close(Fds[1]);
  FOut = Fds[0];
  if (Error != 0) {
    close(FOut);
    FOut = -1;
    throw std::runtime_error("cannot start " + Program + ": " + std::strerror(Error));
  }
}

TChildProcess::~TChildProcess() {
  // A child that Wait never reaped is killed and reaped here, so no process outlives the object.
  if (!FExit) {
    kill(FPid, SIGKILL);
    int Status;
    waitpid(FPid, &Status, 0);
  }
  if (FOut >= 0) close(FOut);
}

void TChildProcess::Signal(int Number) const { kill(FPid, Number); }

std::optional<int> TChildProcess::Wait(std::chrono::milliseconds Limit) {
  if (FExit) return FExit;
  const auto Deadline = Clock::now() + Limit;
  // The child's standard output closes when it ends.
  while (FOut >= 0) {
    pollfd P{FOut, POLLIN, 0};
    const int R = poll(&P, 1, MillisLeft(Deadline));
    if (R < 0 && errno == EINTR) continue;
    // On a timeout, output read so far stays in FOutput, and a later Wait carries on reading from
    // there.
    if (R == 0) return std::nullopt;
    char Buffer[4096];
    const ssize_t N = read(FOut, Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: the child closed its stdout. waitpid below then blocks until the
    // child is reaped, retrying on EINTR.
    if (N <= 0) {
      close(FOut);
      FOut = -1;
      break;
    }
    FOutput.append(Buffer, static_cast<std::size_t>(N));
  }
  int Status = 0;
  while (waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
  }
  // Example: a child killed by SIGKILL (9) gives 137, and exit(3) gives 3. FExit is kept, so later
  // Wait calls return it at once.
  FExit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  return FExit;
}

TProgramResult RunProgram(const std::string& Program, const std::vector<std::string>& Args,
                          const std::vector<std::pair<std::string, std::string>>& Set) {
  TChildProcess Child(Program, Args, Set);
  TProgramResult Result;
  // When Wait times out, ExitCode stays -1 and Child's destructor kills the process on return.
  if (const auto Code = Child.Wait()) Result.ExitCode = *Code;
  Result.Output = Child.Output();
  return Result;
}

// ---------------------------------------------------------------------------------
// TFakeSystemctl

TFakeSystemctl::TFakeSystemctl(const TempRoot& Root) : FState(Root.Path("var/lib/fake-systemctl")) {
  std::string Script = SystemctlScript;
  // 7 is the length of the placeholder. It becomes the state folder's path, so the script finds
  // its state wherever it is run from.
  Script.replace(Script.find("@STATE@"), 7, FState.string());
  const auto Path = Root.Path("usr/bin/systemctl");
  WriteText(Path, Script);
  // The script must be executable to be run as systemctl.
  std::filesystem::permissions(Path, std::filesystem::perms(0755));
  std::filesystem::create_directories(FState);
}

std::vector<std::string> TFakeSystemctl::Calls() const {
  std::vector<std::string> Lines;
  std::istringstream In(ReadFile(FState / "calls"));
  for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
  return Lines;
}

void TFakeSystemctl::ClearCalls() const {
  std::error_code Ec;
  std::filesystem::remove(FState / "calls", Ec);
}

std::string TFakeSystemctl::ActiveState(const std::string& Unit) const {
  std::string S = ReadFile(FState / ("active." + Unit));
  while (!S.empty() && S.back() == '\n') S.pop_back();
  // An empty result maps to "inactive", the value the script's show prints when no active file
  // exists.
  return S.empty() ? "inactive" : S;
}

void TFakeSystemctl::SetActiveState(const std::string& Unit, const std::string& State) const {
  WriteText(FState / ("active." + Unit), State + "\n");
}

bool TFakeSystemctl::Enabled(const std::string& Unit) const {
  return std::filesystem::exists(FState / ("enabled." + Unit));
}

void TFakeSystemctl::SetStopDelay(int Queries) const {
  // Example: with 2, stop copies 2 into stopping.<unit>. The next two show calls print
  // deactivating as the counter goes 2→1 and 1→0. The third prints inactive and removes both
  // files.
  WriteText(FState / "stop-delay", std::to_string(Queries) + "\n");
}

void TFakeSystemctl::FailCommand(const std::string& Command) const {
  // An empty file is enough, since the script only checks that fail.<command> exists, and does so
  // before acting.
  WriteText(FState / ("fail." + Command), "");
}

// ---------------------------------------------------------------------------------
// TSilentListener

TSilentListener::TSilentListener() {
  // FListen is set before the thread starts, because Serve reads it.
  FListen = ListenOnLoopback("silent listener", FPort, 8).Release();
  FThread = std::thread([this] { Serve(); });
}

TSilentListener::~TSilentListener() {
  // Waking the pipe lets Serve's blocking accept give up (its loop ends on a negative descriptor),
  // so join can return. The connections and the listener are closed only after the thread is gone.
  FWake.Wake();
  FThread.join();
  Release();
  close(FListen);
}

void TSilentListener::Serve() {
  for (;;) {
    const int Fd = FWake.Accept(FListen);
    if (Fd < 0) return;
    {
      std::lock_guard Lock(FMutex);
      // Accepted sockets stay open and are never read or written, so the client waits for a reply
      // that never comes.
      FConnections.push_back(Fd);
      ++FCount;
    }
    // Notified after the lock is released, so a waiter can take the mutex at once.
    FAccepted.notify_all();
  }
}

bool TSilentListener::WaitForConnections(int N, std::chrono::milliseconds Limit) {
  std::unique_lock Lock(FMutex);
  // The predicate guards against spurious wakeups. FCount counts every accept and Release never
  // lowers it, so N is a running total.
  return FAccepted.wait_for(Lock, Limit, [&] { return FCount >= N; });
}

void TSilentListener::Release() {
  std::lock_guard Lock(FMutex);
  // Each client sees end of stream. Later connections are still accepted and kept until the next
  // Release or the destructor.
  for (int Fd : FConnections) close(Fd);
  FConnections.clear();
}

}  // namespace testkit

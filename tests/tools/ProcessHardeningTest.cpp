// The programs that handle POP3 passwords cannot be dumped or read by other
// processes: checked on the running programs, as an ordinary user, at a moment they
// hold the configuration (torvane-config waiting for a password on standard input,
// torvane-scan waiting for a POP3 server's greeting).
//
// The kernel shows a process that is not dumpable by giving the files in its /proc
// folder to root: an ordinary user's own dumpable process has that user as owner.
#include "platform/ProcessHardening.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "config/TableSchemas.h"
#include "platform/UniqueFd.h"
#include "support/ConfigFiles.h"
#include "support/Loopback.h"
#include "support/ProgramPath.h"
#include "support/TempRoot.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t Nobody = 65534;

// The user the programs run as: an ordinary one when the tests run as root.
uid_t OrdinaryUser() { return geteuid() == 0 ? Nobody : geteuid(); }

void BecomeOrdinaryUser() {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0)) _exit(126);
}

// A started program with its standard input and output on pipes; killed and
// reaped at the end.
struct TChild {
  pid_t Pid = -1;
  platform::TUniqueFd Stdin, Stdout;
  ~TChild() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  }
};

void Start(TChild& Child, const std::string& Program, std::vector<std::string> Args) {
  int In[2], Out[2];
  ASSERT_EQ(pipe2(In, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(Out, O_CLOEXEC), 0);
  std::vector<char*> Argv{const_cast<char*>(Program.c_str())};
  for (auto& A : Args) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  Child.Pid = fork();
  if (Child.Pid == 0) {
    BecomeOrdinaryUser();
    const int Null = open("/dev/null", O_WRONLY);
    if (dup2(In[0], 0) < 0 || dup2(Out[1], 1) < 0 || dup2(Null, 2) < 0) _exit(127);
    alarm(60);   // a program left waiting ends by itself
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  close(In[0]);
  close(Out[1]);
  Child.Stdin.Reset(In[1]);
  Child.Stdout.Reset(Out[0]);
  ASSERT_GT(Child.Pid, 0);
}

// Waits (up to 30 seconds) until Fd is readable.
bool WaitReadable(int Fd) {
  pollfd P{Fd, POLLIN, 0};
  int Rc;
  do Rc = poll(&P, 1, 30000);
  while (Rc < 0 && errno == EINTR);
  return Rc == 1;
}

uid_t ProcOwner(pid_t Pid) {
  struct stat St {};
  if (stat(("/proc/" + std::to_string(Pid) + "/status").c_str(), &St) != 0) return static_cast<uid_t>(-1);
  return St.st_uid;
}

class ProcessHardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(Root.Dir(), fs::perms(0755));
    Root.WriteFile("etc/machine-id", "00112233445566778899aabbccddeeff\n");
    Dir = Root.DataDir();
  }
  // The data directory's files, readable by the ordinary user the programs run as.
  void HandOver() {
    for (const auto& E : fs::directory_iterator(Dir))
      if (chown(E.path().c_str(), OrdinaryUser(), static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << E.path();
    ASSERT_EQ(chown(Dir.c_str(), OrdinaryUser(), static_cast<gid_t>(-1)), 0);
  }

  testkit::TempRoot Root;
  std::string Dir;
};

}  // namespace

TEST(ProcessHardening, NoCoreFileAndNotDumpable) {
  const pid_t Pid = fork();
  if (Pid == 0) {
    const struct rlimit Some {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &Some);
    if (prctl(PR_GET_DUMPABLE) != 1) _exit(10);   // the check below means something
    if (!platform::HardenProcess().empty()) _exit(11);
    struct rlimit Core {};
    getrlimit(RLIMIT_CORE, &Core);
    _exit(prctl(PR_GET_DUMPABLE) == 0 && Core.rlim_cur == 0 && Core.rlim_max == 0 ? 0 : 12);
  }
  int Status = 0;
  waitpid(Pid, &Status, 0);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
}

TEST_F(ProcessHardeningTest, TheProgramsThatReadPasswordsCannotBeReadByOthers) {
  // Baseline: an ordinary process of the same user is dumpable and owns its /proc.
  {
    TChild Plain;
    Start(Plain, "/bin/cat", {});
    ASSERT_FALSE(HasFatalFailure());
    // Once cat echoes a line it runs as the program it is (not as the child it
    // was forked as).
    ASSERT_EQ(write(Plain.Stdin.Get(), "x\n", 2), 2);
    ASSERT_TRUE(WaitReadable(Plain.Stdout.Get()));
    char Echo[2];
    ASSERT_EQ(read(Plain.Stdout.Get(), Echo, 2), 2);
    EXPECT_EQ(ProcOwner(Plain.Pid), OrdinaryUser()) << "an ordinary process";
  }

  testkit::WriteConfiguration(Dir, {}, "127.0.0.1", 25);
  HandOver();

  // torvane-config, once it has read the tables, waits for the password.
  {
    platform::TUniqueFd Watch(inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(Watch.Valid());
    ASSERT_GE(inotify_add_watch(Watch.Get(), (Dir + SettingsFileName).c_str(), IN_CLOSE_NOWRITE), 0);
    TChild Config;
    Start(Config, testkit::ProgramPath("torvane-config", true),
          {"--datadir", Dir, "account", "add", "Pop3Password=-"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitReadable(Watch.Get())) << "torvane-config did not read its tables";
    EXPECT_EQ(ProcOwner(Config.Pid), 0u) << "torvane-config is dumpable";
  }

  // torvane-scan, waiting for the greeting of a POP3 server that says nothing.
  {
    std::uint16_t Port = 0;
    const auto Listener = testkit::ListenOnLoopback("silent POP3 server", Port);
    testkit::TAccount Account;
    Account.Port = Port;
    Account.ForwardMethod = 0;
    testkit::WriteConfiguration(Dir, {Account}, "127.0.0.1", 25);
    HandOver();
    TChild Scan;
    Start(Scan, testkit::ProgramPath("torvane-scan", true), {"--datadir", Dir});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitReadable(Listener.Get())) << "torvane-scan did not connect";
    platform::TUniqueFd Session(accept4(Listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(ProcOwner(Scan.Pid), 0u) << "torvane-scan is dumpable";
  }
}

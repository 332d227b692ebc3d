// Scans in a data directory that a group shares: the service scans as root while a
// member of the directory's group starts scans too (torvane-scan as nobody, with a
// group made for the test as its only group). Each of them can use what the other made
// there, also files that an earlier version left private to root once a root scan has
// mended them; every message arrives once. And a lock file that is no file fails its
// own account at once, with what it is, while the other accounts are read.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include "engine/scan/AccountFiles.h"
#include "mailflow/EndToEndFixture.h"
#include "support/ToolProcess.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// Runs a program of the shadow suite (groupadd, groupdel) quietly; its exit code, 127
// when it is not installed.
int RunAdminTool(const std::vector<std::string>& Args) {
  std::vector<std::string> Paths;
  for (const char* Dir : {"/usr/sbin/", "/sbin/"}) Paths.push_back(Dir + Args[0]);
  std::vector<char*> Argv;
  for (const auto& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  const pid_t Child = ::fork();
  if (Child < 0) return -1;
  if (Child == 0) {
    const int Null = ::open("/dev/null", O_WRONLY);
    if (Null >= 0) {
      ::dup2(Null, 1);
      ::dup2(Null, 2);
    }
    for (const auto& P : Paths) ::execv(P.c_str(), Argv.data());
    ::_exit(127);
  }
  int Status = 0;
  if (::waitpid(Child, &Status, 0) != Child) return -1;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// A group made for one test process ("tvn-test-<pid>") and removed with the object.
// Groups that a killed run left behind (their process is gone) go first; another run
// going on at the same time has a group of its own, and a busy group file is tried
// again.
class TTestGroup {
 public:
  TTestGroup() {
    RemoveLeftovers();
    const std::string Name = std::string(Prefix) + std::to_string(::getpid());
    for (int Try = 0; Try < 100; ++Try) {
      const int Code = RunAdminTool({"groupadd", "--system", Name});
      if (Code == 0) break;
      if (Code == 127) {
        FProblem = "groupadd is not installed";
        return;
      }
      if (Code == 9) {  // left by an earlier process of the same id
        RunAdminTool({"groupdel", Name});
        continue;
      }
      // 10: another groupadd holds the group file's lock.
      const timespec Pause{0, 20'000'000};
      ::nanosleep(&Pause, nullptr);
    }
    if (const group* G = ::getgrnam(Name.c_str())) {
      FName = Name;
      FGid = G->gr_gid;
    } else {
      FProblem = "groupadd could not make the group " + Name;
    }
  }
  ~TTestGroup() {
    if (FGid) RunAdminTool({"groupdel", FName});
  }
  TTestGroup(const TTestGroup&) = delete;
  TTestGroup& operator=(const TTestGroup&) = delete;

  std::optional<gid_t> Gid() const { return FGid; }
  const std::string& Problem() const { return FProblem; }

 private:
  static constexpr const char* Prefix = "tvn-test-";

  static void RemoveLeftovers() {
    std::vector<std::string> Stale;
    ::setgrent();
    while (const group* G = ::getgrent()) {
      const std::string Name = G->gr_name;
      if (Name.rfind(Prefix, 0) != 0) continue;
      const pid_t Pid = static_cast<pid_t>(std::atol(Name.c_str() + std::char_traits<char>::length(Prefix)));
      if (Pid > 0 && ::kill(Pid, 0) != 0 && errno == ESRCH) Stale.push_back(Name);
    }
    ::endgrent();
    for (const auto& Name : Stale) RunAdminTool({"groupdel", Name});
  }

  std::string FName;
  std::optional<gid_t> FGid;
  std::string FProblem;
};

struct TRights {
  mode_t Mode;
  uid_t Owner;
  gid_t Group;
};

// Every file in Dir with its rights.
std::map<std::string, TRights> FilesIn(const std::string& Dir) {
  std::map<std::string, TRights> Files;
  for (const auto& Entry : fs::directory_iterator(Dir)) {
    struct stat St {};
    EXPECT_EQ(::lstat(Entry.path().c_str(), &St), 0);
    Files[Entry.path().filename().string()] = {St.st_mode & 07777, St.st_uid, St.st_gid};
  }
  return Files;
}

class SharedDataDirScanTest : public MailboxFixture {
 protected:
  // torvane-scan on the data directory; as a member of Group alone, as nobody, when
  // one is given. Its exit code; its output stays in Tool.
  int ToolScan(std::optional<gid_t> Group = std::nullopt) {
    Tool.emplace("torvane-scan", std::vector<std::string>{"--datadir", DataDir}, Group.has_value(),
                 Group ? std::vector<gid_t>{*Group} : std::vector<gid_t>{});
    const int Code = Tool->Wait(30s);
    EXPECT_FALSE(Tool->TimedOut()) << "the scan did not end: " << Tool->Err();
    return Code;
  }

  Pop3TestServer Pop3b{"userb", "secret"};  // another mailbox on the same host
  std::optional<testkit::ToolProcess> Tool;
};

// A FIFO where an account's lock file belongs would keep a blocking open waiting for a
// writer for ever. The scan ends promptly instead: that account fails with the file and
// what it is, the next account is read, and the FIFO is left as it is.
TEST_F(SharedDataDirScanTest, AFifoInPlaceOfAnAccountsLockFailsThatAccountAtOnce) {
  const std::string M1 = SimpleMessage("ann@remote.org", "m1"), M2 = SimpleMessage("bob@remote.org", "m2");
  Pop3.SetMessages({M1});
  Pop3b.SetMessages({M2});
  Configure({AccountOn(Pop3, "Alpha"), AccountOn(Pop3b, "Beta")});
  const std::string Lock = DataDir + MailboxLockFileName("127.0.0.1", Pop3.User());
  ASSERT_EQ(::mkfifo(Lock.c_str(), 0600), 0);

  EXPECT_EQ(ToolScan(), 3) << Tool->Err();
  const std::string Reason =
      "Error while connecting to Alpha: Cannot lock file " + Lock + ": a FIFO, not a regular file";
  EXPECT_NE(Tool->Err().find("torvane-scan: " + Reason), std::string::npos) << Tool->Err();
  EXPECT_NE(JournalText().find(Reason), std::string::npos) << JournalText();
  const auto Log = LastScan(LogMessages(testkit::ReadFile(DataDir + "TVN.log")));
  EXPECT_EQ(CountOf(Log, "Error while connecting to Alpha"), 1) << testing::PrintToString(Log);
  EXPECT_EQ(CountOf(Log, "Error while connecting to Beta"), 0) << testing::PrintToString(Log);

  EXPECT_EQ(ArrivalsBySubject(Smtp), (std::map<std::string, int>{{"m2", 1}}));
  EXPECT_EQ(Pop3.Messages(), (Lines{M1})) << "Alpha's mail waits on its server";
  EXPECT_EQ(CountOf(Pop3.Commands(), "RETR"), 0);
  EXPECT_TRUE(Pop3b.WaitIdle(10s));
  EXPECT_EQ(Pop3b.MessageCount(), 0u);
  struct stat St {};
  ASSERT_EQ(::lstat(Lock.c_str(), &St), 0);
  EXPECT_TRUE(S_ISFIFO(St.st_mode));
}

// Root's scan (the service's) and then a member's: every file in the directory is the
// group's with the table files' mode (0660), whoever made it, so the member's scan
// fails no account; a file that an earlier version left as root's alone (0600, root's
// group) is mended by the next root scan. Kept mail arrives once through all of them.
TEST_F(SharedDataDirScanTest, RootsScanThenAMembersScanFailNoAccountAndDeliverOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes a group and runs a scan as nobody in it";
  const TTestGroup Group;
  if (!Group.Gid()) GTEST_SKIP() << Group.Problem();
  const gid_t Gid = *Group.Gid();
  // The member reaches the machine root (its key unseals the stored passwords).
  fs::permissions(Root.Dir(), fs::perms(0755));
  for (const char* Path : {"etc", "etc/torvane"}) fs::permissions(Root.Path(Path), fs::perms(0755));
  for (const char* Path : {"etc/machine-id", "etc/torvane/online"}) fs::permissions(Root.Path(Path), fs::perms(0644));

  for (const mode_t Mode : {mode_t{02770}, mode_t{0770}}) {
    SCOPED_TRACE(testing::Message() << "data directory 0" << std::oct << Mode);
    DataDir = Root.DataDir(Mode == 02770 ? "set-group-id" : "group-writable");
    ASSERT_EQ(::chown(DataDir.c_str(), 0, Gid), 0);
    ASSERT_EQ(::chmod(DataDir.c_str(), Mode), 0);
    auto Kept = [](TAccount A) {
      A.KeepMessages = true;
      return A;
    };
    const std::string First = SimpleMessage("ann@remote.org", "first"), Second = SimpleMessage("bob@remote.org", "second");
    Pop3.SetMessages({First});
    Pop3b.SetMessages({});
    Configure({Kept(AccountOn(Pop3, "Office")), Kept(AccountOn(Pop3b, "Sales"))});
    const std::size_t Before = Smtp.MessageCount();
    auto ExpectAllTheGroups = [&](const char* After) {
      for (const auto& [Name, R] : FilesIn(DataDir)) {
        EXPECT_EQ(R.Mode, 0660u) << Name << " after " << After;
        EXPECT_EQ(R.Group, Gid) << Name << " after " << After;
      }
    };
    auto RootScan = [&](const char* Which, int NewMessages) {
      const TScanResult R = Scan();
      EXPECT_TRUE(Pop3b.WaitIdle(10s)) << Which;
      EXPECT_EQ(R.FailedAccounts, 0) << Which << ": " << JournalText();
      EXPECT_EQ(R.Failure, "") << Which;
      EXPECT_EQ(R.NewMessages, NewMessages) << Which;
      ExpectAllTheGroups(Which);
    };
    auto MemberScan = [&](const char* Which, const std::string& Counts) {
      EXPECT_EQ(ToolScan(Gid), 0) << Which << ": " << Tool->Err();
      EXPECT_EQ(Tool->Err(), "") << Which;
      EXPECT_EQ(Tool->Out(), Counts) << Which;
      EXPECT_TRUE(Pop3.WaitIdle(10s) && Pop3b.WaitIdle(10s)) << Which;
    };

    RootScan("root's first scan", 1);
    // The member reads root's ledger and lock of Office, and makes Sales's ledger.
    Pop3b.SetMessages({Second});
    MemberScan("the member's first scan", "New Messages: 1 Accounts checked: 2\n");
    ExpectAllTheGroups("the member's first scan");
    EXPECT_EQ(FilesIn(DataDir).at("TVN_Ledger_2.db").Owner, 65534u);

    // As an earlier version left them: root's alone.
    for (const auto& [Name, R] : FilesIn(DataDir)) {
      ASSERT_EQ(::chown((DataDir + Name).c_str(), 0, 0), 0) << Name;
      ASSERT_EQ(::chmod((DataDir + Name).c_str(), 0600), 0) << Name;
    }
    RootScan("root's scan that mends", 0);
    MemberScan("the member's scan after the mending", "New Messages: 0 Accounts checked: 2\n");

    EXPECT_EQ(ArrivalsBySubject(Smtp, Before), (std::map<std::string, int>{{"first", 1}, {"second", 1}}));
    EXPECT_EQ(Pop3.Messages(), (Lines{First}));
    EXPECT_EQ(Pop3b.Messages(), (Lines{Second}));
  }
}

}  // namespace

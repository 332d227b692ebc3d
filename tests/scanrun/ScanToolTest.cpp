// torvane-scan as a user runs it: the built program is started from the build's
// bin folder with the test's machine root, and its exit code, stdout and stderr
// are checked.
#include "engine/scan/AccountFiles.h"
#include "config/etc.h"
#include "engine/log/ActivityLog.h"
#include "support/ConfigFiles.h"
#include "platform/FileLock.h"
#include "support/Pop3TestServer.h"
#include "support/TempRoot.h"
#include "support/TestPki.h"
#include "scanrun/TableFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testkit::ReadFile;

namespace {

struct TOutcome {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

const std::string ToolPath = std::string(TORVANE_BIN_DIR) + "/torvane-scan";

// Runs the tool; with OnTerminal its stderr is a pseudo-terminal.
TOutcome RunTool(const testkit::TempRoot& Root, std::vector<std::string> Args, bool OnTerminal = false) {
  TOutcome Result;
  const fs::path OutFile = Root.Path("tool.out"), ErrFile = Root.Path("tool.err");
  int Master = -1;
  std::string SlaveName;
  if (OnTerminal) {
    Master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(Master, 0);
    EXPECT_EQ(::grantpt(Master), 0);
    EXPECT_EQ(::unlockpt(Master), 0);
    SlaveName = ::ptsname(Master);
  }
  std::vector<char*> Argv{const_cast<char*>(ToolPath.c_str())};
  for (auto& A : Args) Argv.push_back(A.data());
  Argv.push_back(nullptr);

  const pid_t Child = ::fork();
  if (Child == 0) {
    const int Out = ::open(OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int Err = OnTerminal ? ::open(SlaveName.c_str(), O_RDWR | O_NOCTTY)
                               : ::open(ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (Out < 0 || Err < 0 || ::dup2(Out, 1) < 0 || ::dup2(Err, 2) < 0) ::_exit(127);
    // A tool that waits on something never ends by itself: the alarm, kept across
    // exec, ends it so the test fails instead of hanging.
    ::alarm(60);
    ::execv(Argv[0], Argv.data());
    ::_exit(127);
  }
  EXPECT_GT(Child, 0);
  if (OnTerminal) {
    // Read the terminal until the program has closed it (EIO once no slave is open).
    char Buffer[4096];
    for (;;) {
      const ssize_t N = ::read(Master, Buffer, sizeof Buffer);
      if (N > 0) Result.Err.append(Buffer, static_cast<std::size_t>(N));
      else if (N < 0 && errno == EINTR) continue;
      else break;
    }
    ::close(Master);
  }
  int Status = 0;
  EXPECT_EQ(::waitpid(Child, &Status, 0), Child);
  Result.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  Result.Out = ReadFile(OutFile);
  if (!OnTerminal) Result.Err = ReadFile(ErrFile);
  return Result;
}

class ScanToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pop3.SetAnyUser(true);  // the accounts of SaveTables
    ASSERT_TRUE(fs::exists(ToolPath)) << ToolPath << " is not built";
    Root.WriteFile("etc/machine-id", "5f2b8c1e9d7a4b6c8e0f1a2b3c4d5e6f\n");
    DataDir = Root.DataDir();
  }
  void SaveTables(const std::vector<std::string>& Names, bool WithSettings = true) {
    scanrun_test::SaveTables(DataDir, Names, {"127.0.0.1", Pop3.Port(), Pop3.User(), Pop3.Password()},
                             WithSettings);
  }

  testkit::TempRoot Root;
  testkit::Pop3TestServer Pop3;
  std::string DataDir;
};

}  // namespace

TEST_F(ScanToolTest, Help) {
  const auto R = RunTool(Root, {"--help"});
  EXPECT_EQ(R.Exit, 0);
  EXPECT_EQ(R.Out.rfind("Usage: torvane-scan [--datadir DIR]", 0), 0u) << R.Out;
  EXPECT_EQ(R.Err, "");
}

TEST_F(ScanToolTest, ScanEndedNormallyPrintsTheCounters) {
  SaveTables({"Alpha", "Beta"});
  // Given without its final separator: the tool adds it.
  const std::string Dir = DataDir.substr(0, DataDir.size() - 1);
  for (const auto& Args : {std::vector<std::string>{"--datadir", Dir}, std::vector<std::string>{"--datadir=" + Dir}}) {
    const auto R = RunTool(Root, Args);
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_EQ(R.Out, "New Messages: 0 Accounts checked: 2\n");
    EXPECT_EQ(R.Err, "");
  }
  const std::string Log = ReadFile(ActivityLogPath(DataDir));
  EXPECT_NE(Log.find("\tScan Done. Results: New Messages: 0 Accounts checked: 2\r\n"), std::string::npos) << Log;
}

// The TLS library is loaded only by a scan that needs it: one whose servers all speak
// plain never maps it (the dynamic loader names every library it loads under
// LD_DEBUG=libs); one over POP3S does.
TEST_F(ScanToolTest, TheTlsLibraryIsLoadedOnlyWhenAConnectionNeedsIt) {
  testkit::TestPki Pki;
  const testkit::TTestCert Cert = Pki.Issue();
  testkit::Pop3TestServer Secure;
  Secure.EnableTls(testkit::Pop3TestServer::TTls::Implicit, Cert.CertFile, Cert.KeyFile);
  for (const bool Tls : {false, true}) {
    SCOPED_TRACE(Tls ? "POP3S" : "plain");
    testkit::TAccount A;
    A.Name = "Box";
    A.Port = Tls ? Secure.Port() : Pop3.Port();
    A.User = Pop3.User();
    A.Password = Pop3.Password();
    if (Tls) A.Extra = {{"Pop3Security", "2"}, {"Pop3CAFile", Pki.CaFile()}};
    testkit::WriteConfiguration(DataDir, {A}, "127.0.0.1", 25);
    ::setenv("LD_DEBUG", "libs", 1);
    const auto R = RunTool(Root, {"--datadir", DataDir});
    ::unsetenv("LD_DEBUG");
    EXPECT_EQ(R.Exit, 0);
    EXPECT_EQ(R.Out, "New Messages: 0 Accounts checked: 1\n");
    EXPECT_EQ(R.Err.find("libssl.so") != std::string::npos, Tls) << R.Err.substr(0, 3000);
  }
}

// Another scan is reading the first account: this one leaves it alone and says so, and
// its exit status tells that not every account was read although nothing failed.
TEST_F(ScanToolTest, AnAccountAnotherScanIsReadingIsSkippedWithExitFour) {
  SaveTables({"Alpha", "Beta"});
  // The lock is the mailbox's (the host in lower case and the user), whatever the port.
  const platform::TFileLock Held(DataDir + MailboxLockFileName("127.0.0.1", Pop3.User()));
  auto R = RunTool(Root, {"--datadir", DataDir});
  EXPECT_EQ(R.Exit, 4) << R.Err;
  EXPECT_EQ(R.Out, "New Messages: 0 Accounts checked: 2\n");
  EXPECT_NE(R.Err.find("torvane-scan: Alpha: skipped: another scan is reading this account"), std::string::npos)
      << R.Err;
  EXPECT_EQ(R.Err.find("torvane-scan: Beta: skipped"), std::string::npos) << R.Err;
  // Every mailbox held: the run skips them all and ends.
  const platform::TFileLock HeldToo(DataDir + MailboxLockFileName("127.0.0.1", Pop3.User() + "2"));
  R = RunTool(Root, {"--datadir", DataDir});
  EXPECT_EQ(R.Exit, 4) << R.Err;
  EXPECT_NE(R.Err.find("torvane-scan: Beta: skipped: another scan is reading this account"), std::string::npos)
      << R.Err;
}

TEST_F(ScanToolTest, DataDirectoryFromTheMachineSetting) {
  SaveTables({});
  SetDataDir(DataDir);
  ASSERT_EQ(GetDataDir(), DataDir);
  const auto R = RunTool(Root, {});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(R.Out, "New Messages: 0 Accounts checked: 0\n");
  EXPECT_TRUE(fs::exists(ActivityLogPath(DataDir)));
}

TEST_F(ScanToolTest, FailuresAndUsageErrors) {
  SaveTables({"Alpha"}, /*WithSettings=*/false);
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    int Exit;
    std::vector<std::string> ErrHas;
  };
  const Case Cases[] = {
      {"missing settings file", {"--datadir", DataDir}, 1, {"ended early", "TVN_Settings.db: No such file or directory"}},
      {"no data directory set", {}, 2, {"--datadir DIR", "torvane-config datadir DIR"}},
      {"unknown argument", {"--bogus"}, 2, {"unexpected argument '--bogus'", "Usage:"}},
      {"empty data directory", {"--datadir="}, 2, {"--datadir"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto R = RunTool(Root, C.Args);
    EXPECT_EQ(R.Exit, C.Exit) << R.Err;
    EXPECT_EQ(R.Out, "");
    for (const auto& Text : C.ErrHas) EXPECT_NE(R.Err.find(Text), std::string::npos) << R.Err;
    if (C.Exit == 1) {
      EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << "one line: " << R.Err;
    }
  }
  EXPECT_FALSE(fs::exists(ActivityLogPath(DataDir)));
}

TEST_F(ScanToolTest, ProgressOnATerminal) {
  SaveTables({"Alpha", "Beta"});
  const auto R = RunTool(Root, {"--datadir", DataDir}, /*OnTerminal=*/true);
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_NE(R.Err.find("Account 1 of 2 (Alpha)"), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("Account 2 of 2 (Beta)"), std::string::npos) << R.Err;
  EXPECT_EQ(R.Out, "New Messages: 0 Accounts checked: 2\n");
}

// A FIFO where a table file or the registry's key file belongs ends the tool with
// the reason at once; it never waits for a writer.
TEST_F(ScanToolTest, SomethingOtherThanAFileIsAnErrorNeverAWait) {
  SaveTables({"Alpha"});
  SetDataDir(DataDir);
  const std::string KeyFile = Root.Path("etc/torvane/registry/SOFTWARE/HALLVIK/TORVANE.key").string();
  struct TCase {
    std::string Fifo;
    int Exit;
    std::string Says;
  };
  const TCase Cases[] = {
      {DataDir + "TVN_Accounts.db", 1,
       "torvane-scan: the scan ended early: Cannot open file " + DataDir + "TVN_Accounts.db: not a regular file\n"},
      {DataDir + "TVN_Settings.db", 1,
       "torvane-scan: the scan ended early: Cannot open file " + DataDir + "TVN_Settings.db: not a regular file\n"},
      {KeyFile, 2,
       "torvane-scan: cannot read the data directory setting: Cannot read the registry key "
       "SOFTWARE\\HALLVIK\\TORVANE: The configuration registry key could not be read.\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Fifo);
    const std::string Saved = ReadFile(C.Fifo);
    fs::remove(C.Fifo);
    ASSERT_EQ(::mkfifo(C.Fifo.c_str(), 0600), 0);
    const auto R = RunTool(Root, {});
    EXPECT_EQ(R.Exit, C.Exit) << R.Err;
    EXPECT_EQ(R.Err, C.Says);
    EXPECT_EQ(R.Out, "");
    fs::remove(C.Fifo);
    std::ofstream(C.Fifo, std::ios::binary) << Saved;
  }
  const auto R = RunTool(Root, {});
  EXPECT_EQ(R.Exit, 0) << R.Err;
}

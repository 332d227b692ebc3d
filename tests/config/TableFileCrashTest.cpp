// A table file under stress from other processes: a saver killed at any point
// leaves a loadable table (the old one or the new one), and loads running while
// another process saves over and over never fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/MemTable.h"
#include "config/TableSchemas.h"
#include "platform/AtomicFile.h"
#include "platform/UniqueFd.h"
#include "support/TempRoot.h"

namespace {

class TableFileCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Root.WriteFile("etc/machine-id", "a1b2c3d4e5f60718293a4b5c6d7e8f90\n");
    Path = Root.DataDir() + AccountsFileName;
  }

  static void Fill(TMemTable& T, int Rows) {
    SetupAccountsTable(T);
    T.Open();
    for (int I = 0; I < Rows; ++I) {
      T.Append();
      T.FieldByName("AccountName").SetAsString("Account number " + std::to_string(I));
      T.FieldByName("Pop3Server").SetAsString("pop" + std::to_string(I) + ".example.net");
      T.FieldByName("Pop3Password").SetAsString("pw" + std::to_string(I));
      T.FieldByName("SMTPDomainName").SetAsString(std::string(200, 'd'));
      T.Post();
    }
  }

  // Loads the file; the row count, or -1 when the load failed.
  int LoadCount() {
    try {
      TMemTable T;
      SetupAccountsTable(T);
      T.LoadFromFile(Path);
      return T.RecordCount();
    } catch (const std::exception&) {
      return -1;
    }
  }

  testkit::TempRoot Root;
  std::string Path;
};

}  // namespace

TEST_F(TableFileCrashTest, SaverKilledBetweenWriteAndRenameLeavesTheOldFile) {
  TMemTable Old, Big;
  Fill(Old, 10);
  Fill(Big, 3000);
  Old.SaveToFile(Path);

  const pid_t Pid = fork();
  if (Pid == 0) {
    platform::ReplaceFileBeforeRenameHook = [](const std::string&) { raise(SIGKILL); };
    try {
      Big.SaveToFile(Path);
    } catch (...) {
    }
    _exit(3);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
  ASSERT_TRUE(WIFSIGNALED(Status)) << "the child must die inside the save";
  EXPECT_EQ(WTERMSIG(Status), SIGKILL);
  EXPECT_EQ(LoadCount(), 10);
}

TEST_F(TableFileCrashTest, SaverKilledAtRandomPointsLeavesALoadableFile) {
  TMemTable Small, Large;
  Fill(Small, 200);
  Fill(Large, 800);
  Small.SaveToFile(Path);

  unsigned Seed = 12345;
  for (int Round = 0; Round < 12; ++Round) {
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    const pid_t Pid = fork();
    if (Pid == 0) {
      close(Pipe[0]);
      // Saves without end, alternating the two tables, and reports each save.
      for (int I = 0;; ++I) {
        try {
          (I % 2 ? Small : Large).SaveToFile(Path);
        } catch (...) {
          _exit(4);
        }
        if (write(Pipe[1], "s", 1) != 1) _exit(5);
      }
    }
    close(Pipe[1]);
    platform::TUniqueFd Progress(Pipe[0]);
    const int Saves = 1 + Round % 3;
    char C;
    for (int I = 0; I < Saves; ++I) ASSERT_EQ(read(Progress.Get(), &C, 1), 1);
    // Pick a point inside the next save.
    Seed = Seed * 1103515245u + 12345u;
    volatile unsigned Spin = 0;
    for (unsigned I = 0; I < (Seed >> 8) % 2000000u; ++I) Spin = Spin + 1;
    kill(Pid, SIGKILL);
    int Status = 0;
    ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
    ASSERT_TRUE(WIFSIGNALED(Status)) << "round " << Round;
    const int Count = LoadCount();
    EXPECT_TRUE(Count == 200 || Count == 800) << "round " << Round << " loaded " << Count;
  }
}

TEST_F(TableFileCrashTest, LoadsDuringRepeatedSavesByAnotherProcessNeverFail) {
  TMemTable Small, Large;
  Fill(Small, 150);
  Fill(Large, 450);
  Small.SaveToFile(Path);

  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  const pid_t Pid = fork();
  if (Pid == 0) {
    close(Pipe[0]);
    for (int I = 0; I < 60; ++I) {
      try {
        (I % 2 ? Small : Large).SaveToFile(Path);
      } catch (...) {
        _exit(4);
      }
    }
    _exit(0);   // closing the pipe tells the reader that the saves are over
  }
  close(Pipe[1]);
  platform::TUniqueFd Done(Pipe[0]);

  int Loads = 0, Failures = 0, Odd = 0;
  for (;;) {
    const int Count = LoadCount();
    ++Loads;
    if (Count < 0) ++Failures;
    else if (Count != 150 && Count != 450) ++Odd;
    pollfd P{Done.Get(), POLLIN, 0};
    if (poll(&P, 1, 0) == 1) break;   // the saver has ended
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_EQ(Failures, 0) << "of " << Loads << " loads";
  EXPECT_EQ(Odd, 0);
  EXPECT_GT(Loads, 1);
}

// The activity log: entry format, CR LF repair of foreign line ends, the clean-file
// marker, failures that keep every earlier entry, the run's test.log copy, and
// appends from many threads in two processes at once.
#include "engine/log/ActivityLog.h"
#include "engine/log/DateTimeText.h"
#include "engine/scan/ThreadScanMailBoxes.h"
#include "support/ScanRunAccess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testkit::ReadFile;

namespace {

// The append as the log's format defines it: read every line (CR LF, lone CR or
// lone LF ends one; text after the last end is one more line), add the entry,
// write every line followed by CR LF.
std::string ReferenceAppend(const std::string& Old, const std::string& Line) {
  std::vector<std::string> Lines;
  std::string Current;
  bool HaveText = false;
  for (std::size_t I = 0; I < Old.size(); ++I) {
    const char C = Old[I];
    if (C == '\r' || C == '\n') {
      Lines.push_back(Current);
      Current.clear();
      HaveText = false;
      if (C == '\r' && I + 1 < Old.size() && Old[I + 1] == '\n') ++I;
    } else {
      Current += C;
      HaveText = true;
    }
  }
  if (HaveText) Lines.push_back(Current);
  Lines.push_back(Line);
  std::string Out;
  for (const auto& L : Lines) Out += L + "\r\n";
  return Out;
}

void WriteRaw(const fs::path& Path, const std::string& Bytes) {
  std::FILE* F = std::fopen(Path.c_str(), "wb");
  ASSERT_NE(F, nullptr);
  ASSERT_EQ(std::fwrite(Bytes.data(), 1, Bytes.size(), F), Bytes.size());
  std::fclose(F);
}

// Splits a file that must end every line with CR LF; fails on any other line end.
std::vector<std::string> CrLfLines(const std::string& Bytes) {
  std::vector<std::string> Lines;
  std::size_t Start = 0;
  while (Start < Bytes.size()) {
    const auto End = Bytes.find("\r\n", Start);
    EXPECT_NE(End, std::string::npos) << "last line without CR LF";
    if (End == std::string::npos) break;
    const std::string Line = Bytes.substr(Start, End - Start);
    EXPECT_EQ(Line.find_first_of("\r\n"), std::string::npos) << "lone CR or LF in " << Line;
    Lines.push_back(Line);
    Start = End + 2;
  }
  return Lines;
}

class ActivityLogTest : public ::testing::Test {
 protected:
  testkit::TempRoot Root;
  std::string DataDir = Root.DataDir();
  std::string LogPath = ActivityLogPath(DataDir);
};

}  // namespace

TEST(DateTimeTextTest, TimeIsLeftOutOnlyAtMidnight) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  struct Case { int Hour, Min, Sec; const char* Expected; };
  const Case Cases[] = {
      {0, 0, 0, "03/05/24"},
      {0, 0, 1, "03/05/24 00:00:01"},
      {0, 1, 0, "03/05/24 00:01:00"},
      {12, 0, 0, "03/05/24 12:00:00"},
      {23, 59, 59, "03/05/24 23:59:59"},
  };
  for (const auto& C : Cases) {
    std::tm Local{};
    Local.tm_year = 124;
    Local.tm_mon = 2;
    Local.tm_mday = 5;
    Local.tm_hour = C.Hour;
    Local.tm_min = C.Min;
    Local.tm_sec = C.Sec;
    EXPECT_EQ(DateTimeText(Local), C.Expected) << C.Hour << ":" << C.Min << ":" << C.Sec;
  }
}

TEST_F(ActivityLogTest, FirstAppendCreatesOneEntryLine) {
  AppendLogEntry(LogPath, "Starting Torvane Server.");
  const std::string Bytes = ReadFile(LogPath);
  const auto Lines = CrLfLines(Bytes);
  ASSERT_EQ(Lines.size(), 1u) << Bytes;
  // date-time text (date, optionally a space and the time), TAB, message
  EXPECT_TRUE(std::regex_match(Lines[0], std::regex(R"([^\t ]+( [^\t ]+)?\tStarting Torvane Server\.)")))
      << Lines[0];
  EXPECT_EQ(Bytes.substr(Bytes.size() - 2), "\r\n");
}

TEST_F(ActivityLogTest, HostsVariantHonoursCheckLogAndMakesNoCopy) {
  WriteLog(DataDir, "Waiting for 5 minutes before next request.", false);
  EXPECT_FALSE(fs::exists(LogPath));
  WriteLog(DataDir, "Waiting for 5 minutes before next request.", true);
  const auto Lines = CrLfLines(ReadFile(LogPath));
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_NE(Lines[0].find("\tWaiting for 5 minutes before next request."), std::string::npos);
  EXPECT_FALSE(fs::exists(Root.Path("var/log/torvane/test.log")));
}

TEST_F(ActivityLogTest, ForeignLineEndsAreRewrittenWithCrLf) {
  struct Case { const char* Name; std::string Old; std::string Expected; };
  const Case Cases[] = {
      {"empty file", "", "NEW\r\n"},
      {"clean", "a\r\nb\r\n", "a\r\nb\r\nNEW\r\n"},
      {"lone LF", "a\nb\n", "a\r\nb\r\nNEW\r\n"},
      {"lone CR", "a\rb\r", "a\r\nb\r\nNEW\r\n"},
      {"mixed", "a\r\nb\nc\rd\r\n", "a\r\nb\r\nc\r\nd\r\nNEW\r\n"},
      {"text after last end", "a\r\nb", "a\r\nb\r\nNEW\r\n"},
      {"no line end at all", "only", "only\r\nNEW\r\n"},
      {"CR CR LF", "a\r\r\nb\r\n", "a\r\n\r\nb\r\nNEW\r\n"},
      {"LF CR", "a\n\rb", "a\r\n\r\nb\r\nNEW\r\n"},
      {"empty lines", "\n\n", "\r\n\r\nNEW\r\n"},
      {"trailing lone CR", "a\r\nb\r", "a\r\nb\r\nNEW\r\n"},
      {"tabs kept", "d t\tmsg\n", "d t\tmsg\r\nNEW\r\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    fs::remove(LogPath);
    fs::remove(LogPath + ".clean");
    WriteRaw(LogPath, C.Old);
    AppendLogLine(LogPath, "NEW");
    EXPECT_EQ(ReadFile(LogPath), C.Expected);
    EXPECT_EQ(ReadFile(LogPath), ReferenceAppend(C.Old, "NEW"));
    EXPECT_FALSE(fs::exists(LogPath + ".tmp"));
  }
}

// The rewrite puts a new file in place of the log: it keeps the old one's owner where
// it may (root rewrites the log of the desktop manager's user) and has the rights of a
// data file, so that the other program can go on appending to it.
TEST_F(ActivityLogTest, RewriteKeepsTheLogsOwnerAndRights) {
  fs::permissions(DataDir, fs::perms(0770));  // a folder the group shares
  WriteRaw(LogPath, "a\nb\n");
  fs::permissions(LogPath, fs::perms(0660));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(LogPath.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  }
  struct stat Before {}, After {}, Folder {};
  ASSERT_EQ(::stat(LogPath.c_str(), &Before), 0);
  AppendLogLine(LogPath, "NEW");
  EXPECT_EQ(ReadFile(LogPath), "a\r\nb\r\nNEW\r\n");
  ASSERT_EQ(::stat(LogPath.c_str(), &After), 0);
  ASSERT_EQ(::stat(DataDir.c_str(), &Folder), 0);
  EXPECT_NE(After.st_ino, Before.st_ino) << "rewritten";
  EXPECT_EQ(After.st_uid, Before.st_uid);
  EXPECT_EQ(After.st_gid, Folder.st_gid);
  EXPECT_EQ(After.st_mode & 07777, 0660u);
}

// Random foreign edits between appends, with and without the clean marker: every
// append must give exactly what the read-all-and-rewrite definition gives.
TEST_F(ActivityLogTest, EveryAppendMatchesTheRewriteDefinition) {
  std::mt19937 Random(20240305);
  const char Alphabet[] = {'a', 'b', '\t', ' ', '\r', '\n'};
  auto RandomText = [&](std::size_t MaxLength) {
    std::string S(Random() % (MaxLength + 1), 'x');
    for (auto& C : S) C = Alphabet[Random() % sizeof Alphabet];
    return S;
  };
  std::string Expected;
  for (int Step = 0; Step < 300; ++Step) {
    switch (Random() % 6) {
      case 0: {  // another tool appends bytes of its own
        const std::string Extra = RandomText(6);
        std::FILE* F = std::fopen(LogPath.c_str(), "ab");
        ASSERT_NE(F, nullptr);
        std::fwrite(Extra.data(), 1, Extra.size(), F);
        std::fclose(F);
        Expected += Extra;
        break;
      }
      case 1: {  // another tool replaces the file
        Expected = RandomText(12);
        const std::string Temp = LogPath + ".foreign";
        WriteRaw(Temp, Expected);
        fs::rename(Temp, LogPath);
        break;
      }
      case 2:  // the marker is lost or torn
        if (Random() % 2) fs::remove(LogPath + ".clean");
        else WriteRaw(LogPath + ".clean", "TVNLOG-CLEAN 1 1 2");
        break;
      default: {
        const std::string Line = (Random() % 5 == 0) ? RandomText(4) : "entry " + std::to_string(Step);
        if (!fs::exists(LogPath)) Expected.clear();
        Expected = ReferenceAppend(Expected, Line);
        AppendLogLine(LogPath, Line);
        ASSERT_EQ(ReadFile(LogPath), Expected) << "step " << Step;
      }
    }
  }
}

TEST_F(ActivityLogTest, CleanLogIsAppendedInPlace) {
  AppendLogLine(LogPath, "first");
  struct stat Before {};
  ASSERT_EQ(::stat(LogPath.c_str(), &Before), 0);
  for (int I = 0; I < 3; ++I) AppendLogLine(LogPath, "more " + std::to_string(I));
  // Without the marker the file is scanned, found clean and still not rewritten.
  fs::remove(LogPath + ".clean");
  AppendLogLine(LogPath, "last");
  struct stat After {};
  ASSERT_EQ(::stat(LogPath.c_str(), &After), 0);
  EXPECT_EQ(Before.st_ino, After.st_ino) << "a clean log was rewritten";
  EXPECT_EQ(ReadFile(LogPath), "first\r\nmore 0\r\nmore 1\r\nmore 2\r\nlast\r\n");
  EXPECT_TRUE(fs::exists(LogPath + ".clean"));
}

TEST_F(ActivityLogTest, FailedRewriteRaisesAndKeepsEveryEntry) {
  const std::string Old = "old 1\nold 2\n";
  WriteRaw(LogPath, Old);
  // The rewrite's temporary file cannot be made: a folder of that name is in the way.
  fs::create_directories(LogPath + ".tmp/x");
  EXPECT_THROW(AppendLogLine(LogPath, "NEW"), EActivityLogError);
  EXPECT_EQ(ReadFile(LogPath), Old);
}

TEST_F(ActivityLogTest, MissingFolderRaises) {
  const std::string Missing = DataDir + "no-such-folder/";
  EXPECT_THROW(AppendLogEntry(ActivityLogPath(Missing), "x"), EActivityLogError);
  EXPECT_THROW(WriteLog(Missing, "x", true), EActivityLogError);
  EXPECT_NO_THROW(WriteLog(Missing, "x", false));
}

// A folder the writer may not change: as root the check runs in a child that has
// given up its rights, since root may write anywhere.
TEST_F(ActivityLogTest, ReadOnlyFolderRaisesAndKeepsOldEntries) {
  const std::string Old = "01/02/24 10:00:00\told entry\n";
  WriteRaw(LogPath, Old);
  fs::permissions(LogPath, fs::perms(0666));
  fs::permissions(Root.Dir(), fs::perms(0755));
  fs::permissions(DataDir, fs::perms(0555));

  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    try {
      AppendLogEntry(LogPath, "new entry");
    } catch (const EActivityLogError&) {
      ::_exit(0);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(1);
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  fs::permissions(DataDir, fs::perms(0755));
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "1: no error raised, 2: wrong error type, 3: could not drop rights";
  EXPECT_EQ(ReadFile(LogPath), Old);
}

TEST_F(ActivityLogTest, RunsVariantCopiesTheWholeLog) {
  const fs::path Copy = Root.Path("var/log/torvane/test.log");
  auto Run = TThreadScanMailBoxes::CreateSuspended();
  Run->DataDir = DataDir;

  WriteRaw(LogPath, "earlier\n");
  TScanRunAccess::WriteLog(*Run, "run entry");
  const std::string AfterRun = ReadFile(LogPath);
  EXPECT_EQ(CrLfLines(AfterRun).size(), 2u);
  EXPECT_EQ(ReadFile(Copy), AfterRun);

  // A host's entry does not reach the copy; the run's next entry brings it along.
  WriteLog(DataDir, "host entry", true);
  EXPECT_EQ(ReadFile(Copy), AfterRun);
  TScanRunAccess::WriteLog(*Run, "run entry 2");
  EXPECT_EQ(ReadFile(Copy), ReadFile(LogPath));
  EXPECT_EQ(CrLfLines(ReadFile(Copy)).size(), 4u);
  for (const auto& E : fs::directory_iterator(Copy.parent_path()))
    EXPECT_EQ(E.path().filename(), "test.log") << "temporary copy left behind";
}

TEST_F(ActivityLogTest, CopyNeverFollowsALinkNorFailsTheAppend) {
  const fs::path Victim = Root.Path("victim");
  WriteRaw(Victim, "precious");
  fs::create_directories(Root.Path("var/log/torvane"));
  fs::create_symlink(Victim, Root.Path("var/log/torvane/test.log"));
  auto Run = TThreadScanMailBoxes::CreateSuspended();
  Run->DataDir = DataDir;
  TScanRunAccess::WriteLog(*Run, "entry");
  EXPECT_EQ(ReadFile(Victim), "precious");
  EXPECT_FALSE(fs::is_symlink(Root.Path("var/log/torvane/test.log")));
  EXPECT_EQ(ReadFile(Root.Path("var/log/torvane/test.log")), ReadFile(LogPath));

  // The copy's folder cannot exist (a file is in the way): the append still succeeds.
  fs::remove_all(Root.Path("var/log"));
  WriteRaw(Root.Path("var/log"), "not a folder");
  EXPECT_NO_THROW(TScanRunAccess::WriteLog(*Run, "entry 2"));
  EXPECT_EQ(CrLfLines(ReadFile(LogPath)).size(), 2u);
}

// Four threads in each of two processes append 500 entries each to a log that
// starts with a foreign line end, so the first append rewrites the file while the
// others queue. No entry may be lost, doubled or torn. (Flushing to disk is off
// here: it changes nothing in the locking and would make the test wait on the disk.)
TEST_F(ActivityLogTest, ThreadsInTwoProcessesLoseNoEntry) {
  constexpr int Threads = 4, PerThread = 500;
  WriteRaw(LogPath, "old entry\n");
  SetActivityLogSync(false);
  struct TSyncBack { ~TSyncBack() { SetActivityLogSync(true); } } SyncBack;

  int Go[2];
  ASSERT_EQ(::pipe(Go), 0);
  auto Work = [&](int Process) {
    std::atomic<int> Failures{0};
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T)
      Workers.emplace_back([&, T] {
        for (int N = 0; N < PerThread; ++N) {
          try {
            // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on "literal" + std::string&&.
            std::string Entry = "P";
            Entry.append(std::to_string(Process)).append(" T").append(std::to_string(T));
            Entry.append(" N").append(std::to_string(N));
            AppendLogEntry(LogPath, Entry);
          } catch (...) {
            ++Failures;
          }
        }
      });
    for (auto& W : Workers) W.join();
    return Failures.load();
  };

  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    ::close(Go[1]);
    char Byte;
    if (::read(Go[0], &Byte, 1) != 1) ::_exit(3);
    ::_exit(Work(1) == 0 ? 0 : 1);
  }
  ::close(Go[0]);
  ASSERT_EQ(::write(Go[1], "g", 1), 1);
  ::close(Go[1]);
  EXPECT_EQ(Work(0), 0);
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);

  const auto Lines = CrLfLines(ReadFile(LogPath));
  ASSERT_EQ(Lines.size(), 1u + 2 * Threads * PerThread);
  EXPECT_EQ(Lines[0], "old entry");
  const std::regex Entry(R"([^\t]+\t(P[01] T\d+ N\d+))");
  std::set<std::string> Seen;
  for (std::size_t I = 1; I < Lines.size(); ++I) {
    std::smatch M;
    ASSERT_TRUE(std::regex_match(Lines[I], M, Entry)) << Lines[I];
    EXPECT_TRUE(Seen.insert(M[1]).second) << "twice: " << M[1];
  }
  EXPECT_EQ(Seen.size(), static_cast<std::size_t>(2 * Threads * PerThread));
}

namespace {

void AppendRaw(const fs::path& Path, const std::string& Bytes) {
  std::FILE* F = std::fopen(Path.c_str(), "ab");
  ASSERT_NE(F, nullptr);
  ASSERT_EQ(std::fwrite(Bytes.data(), 1, Bytes.size(), F), Bytes.size());
  std::fclose(F);
}

ino_t InodeOf(const fs::path& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 ? St.st_ino : 0;
}

// Runs Work in a child process (another program writing to the same log) and waits.
void InChild(const std::function<void()>& Work) {
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    try {
      Work();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
}

class RunsCopyTest : public ActivityLogTest {
 protected:
  RunsCopyTest() { Run->DataDir = DataDir; }
  std::unique_ptr<TThreadScanMailBoxes> Run = TThreadScanMailBoxes::CreateSuspended();
  const fs::path Copy = Root.Path("var/log/torvane/test.log");
};

}  // namespace

// After each of the run's lines the copy equals the log, whatever the other writers,
// a rotation or a rewrite did to the log, or someone did to the copy, in between. While
// both files are as the last line left them, the copy is extended where it stands
// (only the new bytes are copied); otherwise it is made afresh from the whole log.
TEST_F(RunsCopyTest, CopyEqualsTheLogAfterEveryRunLine) {
  auto OtherRun = TThreadScanMailBoxes::CreateSuspended();
  OtherRun->DataDir = DataDir;
  enum class TCopy { InPlace, Afresh, Either };
  struct TCase {
    const char* Name;
    std::function<void()> Between;
    TCopy Expected;
  };
  const TCase Cases[] = {
      {"nothing in between", [] {}, TCopy::InPlace},
      {"a host's line", [&] { WriteLog(DataDir, "host entry", true); }, TCopy::InPlace},
      {"lines of another process", [&] {
         InChild([&] {
           AppendLogEntry(LogPath, "other process 1");
           AppendLogEntry(LogPath, "other process 2");
         });
       }, TCopy::InPlace},
      {"another run's line", [&] { TScanRunAccess::WriteLog(*OtherRun, "other run"); }, TCopy::InPlace},
      {"rotated away", [&] { fs::rename(LogPath, LogPath + ".1"); }, TCopy::Afresh},
      {"rotated away, then a host's line", [&] {
         fs::rename(LogPath, LogPath + ".2");
         WriteLog(DataDir, "host entry after the rotation", true);
       }, TCopy::Afresh},
      {"cut short where it stands", [&] { WriteRaw(LogPath, "short\r\n"); }, TCopy::Afresh},
      {"rewritten where it stands, as long as before", [&] {
         std::string Bytes = ReadFile(LogPath);
         for (auto& C : Bytes)
           if (C != '\r' && C != '\n') C = 'Z';
         WriteRaw(LogPath, Bytes);
       }, TCopy::Afresh},
      {"replaced by a shorter file", [&] {
         WriteRaw(LogPath + ".new", "replaced\r\n");
         fs::rename(LogPath + ".new", LogPath);
       }, TCopy::Afresh},
      {"a foreign line end (the append rewrites the log)", [&] { AppendRaw(LogPath, "foreign\n"); },
       TCopy::Afresh},
      {"the copy cut short", [&] { WriteRaw(Copy, "x"); }, TCopy::Afresh},
      {"the copy written to", [&] { AppendRaw(Copy, "x\r\n"); }, TCopy::Afresh},
      {"the copy removed", [&] { fs::remove(Copy); }, TCopy::Either},
      {"nothing again", [] {}, TCopy::InPlace},
  };

  WriteRaw(LogPath, "earlier\r\n");
  TScanRunAccess::WriteLog(*Run, "first run line");
  ASSERT_EQ(ReadFile(Copy), ReadFile(LogPath));
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    C.Between();
    const ino_t Before = InodeOf(Copy);
    TScanRunAccess::WriteLog(*Run, "run line " + std::to_string(++N));
    const std::string Log = ReadFile(LogPath);
    EXPECT_EQ(ReadFile(Copy), Log);
    EXPECT_NE(Log.find("\trun line " + std::to_string(N) + "\r\n"), std::string::npos);
    if (C.Expected == TCopy::InPlace) {
      EXPECT_EQ(InodeOf(Copy), Before) << "copied afresh";
    } else if (C.Expected == TCopy::Afresh) {
      EXPECT_NE(InodeOf(Copy), Before) << "extended a copy that differs";
    }
  }
  for (const auto& E : fs::directory_iterator(Copy.parent_path()))
    EXPECT_EQ(E.path().filename(), "test.log") << "temporary copy left behind";
}

// Four threads of one run write lines at once while another process appends lines of
// its own: at every moment the copy holds an earlier state of the log (a beginning of
// it), and once all are done it equals the log, every line in it once.
TEST_F(RunsCopyTest, ThreadsOfARunAndAnotherProcessKeepTheCopyWhole) {
  constexpr int Threads = 4, PerThread = 150, OtherLines = 300;
  SetActivityLogSync(false);
  struct TSyncBack { ~TSyncBack() { SetActivityLogSync(true); } } SyncBack;
  WriteRaw(LogPath, "old entry\r\n");
  TScanRunAccess::WriteLog(*Run, "first");

  int Go[2];
  ASSERT_EQ(::pipe(Go), 0);
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    ::close(Go[1]);
    char Byte;
    if (::read(Go[0], &Byte, 1) != 1) ::_exit(3);
    try {
      for (int I = 0; I < OtherLines; ++I) AppendLogEntry(LogPath, "host " + std::to_string(I));
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(Go[0]);

  std::atomic<bool> Done{false};
  std::atomic<int> NotABeginning{0}, Failures{0};
  std::thread Checker([&] {
    while (!Done.load()) {
      const std::string CopyNow = ReadFile(Copy);
      const std::string LogNow = ReadFile(LogPath);
      if (LogNow.compare(0, CopyNow.size(), CopyNow) != 0) ++NotABeginning;
    }
  });
  ASSERT_EQ(::write(Go[1], "g", 1), 1);
  ::close(Go[1]);
  std::vector<std::thread> Workers;
  for (int T = 0; T < Threads; ++T)
    Workers.emplace_back([&, T] {
      for (int I = 0; I < PerThread; ++I) {
        try {
          std::string Line = "T";
          Line.append(std::to_string(T)).append(" N").append(std::to_string(I));
          TScanRunAccess::WriteLog(*Run, Line);
        } catch (...) {
          ++Failures;
        }
      }
    });
  for (auto& W : Workers) W.join();
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  Done = true;
  Checker.join();
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_EQ(Failures.load(), 0);
  EXPECT_EQ(NotABeginning.load(), 0) << "the copy held bytes the log never had there";

  // The host's last lines may have come after the run's last one; the next run line
  // brings them along.
  TScanRunAccess::WriteLog(*Run, "last");
  const std::string Log = ReadFile(LogPath);
  EXPECT_EQ(ReadFile(Copy), Log);
  const auto Lines = CrLfLines(Log);
  EXPECT_EQ(Lines.size(), 3u + Threads * PerThread + OtherLines);
  std::set<std::string> Seen;
  for (const auto& L : Lines) EXPECT_TRUE(Seen.insert(L.substr(L.find('\t') + 1)).second) << L;
}

// A rotation renames the log away and leaves the next line to make a new one: in a
// folder its group shares, the new log has the folder's group and mode 0660 whichever
// writer makes it and whatever the umask, and the run's copy starts over from it. As
// root the folder gets a group that is not the writer's own (nogroup's id).
TEST_F(RunsCopyTest, LogMadeAfterARotationHasTheDataFileRights) {
  const gid_t Group = ::geteuid() == 0 ? 65534 : ::getegid();
  ASSERT_EQ(::chown(DataDir.c_str(), static_cast<uid_t>(-1), Group), 0);
  ASSERT_EQ(::chmod(DataDir.c_str(), 02770), 0);
  const mode_t OldMask = ::umask(077);
  struct TMaskBack {
    mode_t Mask;
    ~TMaskBack() { ::umask(Mask); }
  } MaskBack{OldMask};

  struct TCase {
    const char* Name;
    std::function<void()> FirstLine;
    std::size_t Lines;  // in the new log after the run's line
  };
  const TCase Cases[] = {
      {"the run's line makes it", [] {}, 1},
      {"a host's line makes it", [&] { WriteLog(DataDir, "host entry", true); }, 2},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TScanRunAccess::WriteLog(*Run, "before the rotation");
    const std::string Rotated = ReadFile(LogPath);
    fs::rename(LogPath, LogPath + ".1");
    C.FirstLine();
    TScanRunAccess::WriteLog(*Run, "after the rotation");

    struct stat St {};
    ASSERT_EQ(::stat(LogPath.c_str(), &St), 0);
    EXPECT_EQ(St.st_gid, Group);
    EXPECT_EQ(St.st_mode & 07777, 0660u);
    const std::string Log = ReadFile(LogPath);
    EXPECT_EQ(CrLfLines(Log).size(), C.Lines) << Log;
    EXPECT_EQ(ReadFile(Copy), Log);
    EXPECT_EQ(ReadFile(LogPath + ".1"), Rotated) << "the rotated log was changed";
  }
}

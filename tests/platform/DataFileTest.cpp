// The data-file rule (DataFile.h): every file Torvane makes in its data directory has
// the folder's group and the table files' mode there (0660 in a group-shared folder,
// 0600 elsewhere) whatever the umask and however it is made; an existing file with
// other rights is mended by its owner or by root, never through a link; and only a
// regular file is opened, without waiting and without following a link.
#include "platform/DataFile.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/FileIo.h"
#include "platform/FileLock.h"
#include "platform/TorvaneError.h"
#include "support/TempRoot.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

constexpr uid_t Nobody = 65534;
constexpr gid_t NoGroup = 65534;

struct TRights {
  mode_t Mode = 0;
  uid_t Owner = 0;
  gid_t Group = 0;
};

TRights RightsOf(const std::string& Path) {
  struct stat St {};
  EXPECT_EQ(::lstat(Path.c_str(), &St), 0) << Path;
  return {St.st_mode & 07777, St.st_uid, St.st_gid};
}

class TUmask {
 public:
  explicit TUmask(mode_t Mask) : FOld(::umask(Mask)) {}
  ~TUmask() { ::umask(FOld); }

 private:
  mode_t FOld;
};

// A group other than this process's own that it may give its files: as root any
// (nogroup's); otherwise one of its supplementary groups, when it has one.
std::optional<gid_t> OtherGroup() {
  if (::geteuid() == 0) return NoGroup;
  gid_t Groups[64];
  const int N = ::getgroups(64, Groups);
  for (int I = 0; I < N; ++I)
    if (Groups[I] != ::getegid()) return Groups[I];
  return std::nullopt;
}

void WriteFile(const std::string& Path, const std::string& Content, mode_t Mode) {
  TUniqueFd Fd(::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, Mode));
  ASSERT_TRUE(Fd.Valid()) << Path;
  ASSERT_EQ(WriteAll(Fd.Get(), Content), 0);
  ASSERT_EQ(::fchmod(Fd.Get(), Mode), 0);
}

class DataFileTest : public ::testing::Test {
 protected:
  // A data folder of mode Mode, of the other group where there is one (so that a
  // file that merely kept its creator's group shows).
  std::string Folder(const std::string& Name, mode_t Mode) {
    const std::string Dir = Root.DataDir(Name);
    if (Other) {
      EXPECT_EQ(::chown(Dir.c_str(), static_cast<uid_t>(-1), *Other), 0);
    }
    EXPECT_EQ(::chmod(Dir.c_str(), Mode), 0);
    return Dir;
  }
  gid_t FolderGroup() const { return Other ? *Other : ::getegid(); }

  testkit::TempRoot Root;
  const std::optional<gid_t> Other = OtherGroup();
};

}  // namespace

TEST_F(DataFileTest, ANewFileHasTheFoldersGroupAndTheTableModeWhateverTheUmask) {
  struct TFolder {
    mode_t Mode;
    mode_t FileMode;
  };
  const TFolder Folders[] = {
      {0700, 0600},   // the owner's own
      {0755, 0600},   // others may read the folder, but the files are the owner's
      {0750, 0600},   // the group may look, not create: not shared
      {02770, 0660},  // set-group-ID, as packaged
      {0770, 0660},   // the group may create files here: shared with it
  };
  struct TWay {
    const char* Name;
    std::function<void(const std::string&)> Make;
  };
  const TWay Ways[] = {
      {"OpenDataFile", [](const std::string& Path) {
         int Error = -1;
         EXPECT_TRUE(OpenDataFile(Path, O_WRONLY | O_CREAT | O_APPEND, Error).Valid()) << ReasonText(Error);
       }},
      {"ReplaceDataFile", [](const std::string& Path) { EXPECT_EQ(ReplaceDataFile(Path, "content\n"), 0); }},
      {"TFileLock", [](const std::string& Path) { EXPECT_NE(TFileLock::TryLock(Path), nullptr); }},
  };
  int N = 0;
  for (const auto& F : Folders) {
    for (const mode_t Mask : {mode_t{022}, mode_t{077}}) {
      const std::string Dir = Folder("d" + std::to_string(++N), F.Mode);
      TUmask Umask(Mask);
      for (const auto& W : Ways) {
        SCOPED_TRACE(testing::Message() << W.Name << ", folder 0" << std::oct << F.Mode << ", umask 0" << Mask);
        const std::string Path = Dir + W.Name;
        EXPECT_EQ(DataFileMode(Path), F.FileMode);
        W.Make(Path);
        const TRights R = RightsOf(Path);
        EXPECT_EQ(R.Mode, F.FileMode);
        EXPECT_EQ(R.Group, FolderGroup());
        // Made again over itself: the same rights.
        W.Make(Path);
        EXPECT_EQ(RightsOf(Path).Mode, F.FileMode);
      }
    }
  }
}

// A file left with other rights (by an earlier version, or by hand) gets the rule from
// the next program that opens it and may change it; a file reached through a link, or
// with a second name elsewhere, is never changed.
TEST_F(DataFileTest, AnExistingFileIsMendedWhenOpenedButNeverThroughALink) {
  const std::string Shared = Folder("shared", 0770), Private = Folder("private", 0700);
  struct TOpen {
    const char* Name;
    std::function<bool(const std::string&)> Open;  // true when it read or opened the file
  };
  const TOpen Opens[] = {
      {"OpenDataFile", [](const std::string& Path) {
         int Error = 0;
         return OpenDataFile(Path, O_RDONLY, Error).Valid();
       }},
      {"ReadDataFile", [](const std::string& Path) {
         int Error = 0;
         const auto Text = ReadDataFile(Path, 1024, Error);
         return Text && *Text == "old\n";
       }},
  };
  for (const auto& O : Opens) {
    SCOPED_TRACE(O.Name);
    for (const auto& [Dir, Wanted] : {std::pair{Shared, mode_t{0660}}, std::pair{Private, mode_t{0600}}}) {
      SCOPED_TRACE(Dir);
      const std::string Path = Dir + "old.db";
      WriteFile(Path, "old\n", 0644);
      ASSERT_EQ(::chown(Path.c_str(), static_cast<uid_t>(-1), ::getegid()), 0);
      EXPECT_TRUE(O.Open(Path));
      EXPECT_EQ(RightsOf(Path).Mode, Wanted);
      EXPECT_EQ(RightsOf(Path).Group, FolderGroup());
      fs::remove(Path);
    }

    // Another account's file: root mends it and leaves it that account's; anybody
    // else leaves it alone.
    const std::string Foreign = Shared + "foreign.db";
    WriteFile(Foreign, "old\n", 0600);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(Foreign.c_str(), Nobody, 0), 0);
      EXPECT_TRUE(O.Open(Foreign));
      const TRights R = RightsOf(Foreign);
      EXPECT_EQ(R.Mode, 0660u);
      EXPECT_EQ(R.Group, FolderGroup());
      EXPECT_EQ(R.Owner, Nobody);
    }
    fs::remove(Foreign);

    // Files outside the folder that a link there reaches keep their rights.
    const std::string Outside = Root.Path("outside").string(), Outside2 = Root.Path("outside2").string();
    WriteFile(Outside, "old\n", 0644);
    WriteFile(Outside2, "old\n", 0644);
    fs::create_symlink(Outside, Shared + "symlink.db");
    fs::create_hard_link(Outside2, Shared + "hardlink.db");
    O.Open(Shared + "symlink.db");
    EXPECT_TRUE(O.Open(Shared + "hardlink.db"));
    for (const std::string& Path : {Outside, Outside2}) {
      EXPECT_EQ(RightsOf(Path).Mode, 0644u) << Path;
      EXPECT_EQ(RightsOf(Path).Group, ::getegid()) << Path;
    }
    for (const std::string& Path : {Outside, Outside2, Shared + "symlink.db", Shared + "hardlink.db"}) fs::remove(Path);
  }
}

// An owner who may not give a file the folder's group (it is no member of it) keeps the
// file to itself instead of sharing it with its own group.
TEST_F(DataFileTest, AFileThatCannotHaveTheFoldersGroupStaysTheOwnersAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folder's group must be one the writer is no member of";
  const std::string Dir = Root.DataDir("foreign-group");
  fs::permissions(Root.Dir(), fs::perms(0755));
  ASSERT_EQ(::chown(Dir.c_str(), Nobody, 0), 0);  // nobody's folder of the group root
  ASSERT_EQ(::chmod(Dir.c_str(), 0770), 0);
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(NoGroup) != 0 || ::setuid(Nobody) != 0) ::_exit(2);
    int Error = 0;
    const bool Opened = OpenDataFile(Dir + "opened.db", O_WRONLY | O_CREAT, Error).Valid();
    ::_exit(Opened && ReplaceDataFile(Dir + "replaced.db", "x") == 0 ? 0 : 1);
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  ASSERT_EQ(WEXITSTATUS(Status), 0) << "1: a file was not made, 2: the rights could not be dropped";
  for (const char* Name : {"opened.db", "replaced.db"}) {
    const TRights R = RightsOf(Dir + Name);
    EXPECT_EQ(R.Mode, 0600u) << Name;
    EXPECT_EQ(R.Group, NoGroup) << Name;
  }
}

// Whatever stands where a data file belongs, only a regular file opens: the rest is
// refused at once with what it is, also by the lock (a FIFO without a writer would
// make a blocking open wait for ever, and the test with it).
TEST_F(DataFileTest, OnlyARegularFileOpensAndTheRefusalSaysWhatStandsThere) {
  const std::string Dir = Root.DataDir();
  ASSERT_EQ(::mkfifo((Dir + "fifo").c_str(), 0600), 0);
  WriteFile(Dir + "plain", "x", 0600);
  fs::create_symlink(Dir + "plain", Dir + "link");
  fs::create_symlink(Dir + "missing", Dir + "dangling");
  fs::create_directories(Dir + "folder");
  const int Sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(Sock, 0);
  const TUniqueFd SockFd(Sock);
  sockaddr_un Addr{};
  Addr.sun_family = AF_UNIX;
  const std::string SockPath = Dir + "sock";
  ASSERT_LT(SockPath.size(), sizeof Addr.sun_path);
  std::copy(SockPath.begin(), SockPath.end(), Addr.sun_path);
  ASSERT_EQ(::bind(Sock, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr), 0);

  struct TCase {
    std::string Path;
    int Error;
    const char* Reason;
  };
  const TCase Cases[] = {
      {Dir + "fifo", ErrIsFifo, "a FIFO, not a regular file"},
      {SockPath, ErrIsSocket, "a socket, not a regular file"},
      {"/dev/null", ErrIsCharDevice, "a character device, not a regular file"},
      {Dir + "link", ErrIsSymlink, "a symbolic link, not a regular file"},
      {Dir + "dangling", ErrIsSymlink, "a symbolic link, not a regular file"},
      {Dir + "folder", EISDIR, "Is a directory"},
  };
  for (const auto& C : Cases) {
    for (const int Flags : {O_RDONLY, O_RDONLY | O_CREAT, O_WRONLY | O_APPEND, O_RDWR | O_APPEND | O_CREAT}) {
      SCOPED_TRACE(testing::Message() << C.Path << ", flags 0" << std::oct << Flags);
      int Error = 0;
      EXPECT_FALSE(OpenDataFile(C.Path, Flags, Error).Valid());
      EXPECT_EQ(Error, C.Error);
      EXPECT_EQ(ReasonText(Error), C.Reason);
    }
    const std::string Says = "Cannot lock file " + C.Path + ": " + C.Reason;
    for (const bool Wait : {false, true}) {
      try {
        if (Wait) TFileLock Lock(C.Path);
        else (void)TFileLock::TryLock(C.Path);
        ADD_FAILURE() << C.Path << " was locked";
      } catch (const ETorvaneError& E) {
        EXPECT_EQ(std::string(E.what()), Says);
      }
    }
  }
  EXPECT_FALSE(fs::exists(Dir + "missing")) << "nothing was made through the dangling link";
  int Error = -1;
  EXPECT_TRUE(OpenDataFile(Dir + "plain", O_RDWR | O_APPEND, Error).Valid()) << ReasonText(Error);
}

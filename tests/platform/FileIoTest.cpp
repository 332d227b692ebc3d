// The shared file helpers: a loader never waits on something that is not a
// regular file, a write that cannot go on reports why, and a temporary file is
// gone unless it was renamed into place.
#include "platform/FileIo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

#include "platform/AtomicFile.h"
#include "support/TempRoot.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

class FileIoTest : public ::testing::Test {
 protected:
  testkit::TempRoot Root;
  std::string Dir = Root.DataDir();
};

}  // namespace

// Every kind of thing that can stand where a file is read: only a regular file
// opens, and none of the others makes the open wait (the FIFO has no writer, so a
// blocking open would never return and the test would hang).
TEST_F(FileIoTest, OnlyARegularFileOpensAndNothingElseWaits) {
  Root.WriteFile("data/plain", "content");
  ASSERT_EQ(::mkfifo((Dir + "fifo").c_str(), 0600), 0);
  fs::create_directories(Dir + "folder");
  fs::create_symlink(Dir + "plain", Dir + "link");
  fs::create_symlink(Dir + "fifo", Dir + "link-to-fifo");
  const int Sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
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
      {Dir + "plain", 0, ""},
      {Dir + "link", 0, ""},
      {Dir + "fifo", ErrNotRegularFile, "not a regular file"},
      {Dir + "link-to-fifo", ErrNotRegularFile, "not a regular file"},
      {"/dev/null", ErrNotRegularFile, "not a regular file"},
      {SockPath, ENXIO, "No such device or address"},
      {Dir + "folder", EISDIR, "Is a directory"},
      {Dir + "missing", ENOENT, "No such file or directory"},
      {Dir + "plain/below", ENOTDIR, "Not a directory"},
  };
  for (const auto& C : Cases) {
    int Error = -1;
    TUniqueFd Fd = OpenRegularFile(C.Path, Error);
    EXPECT_EQ(Error, C.Error) << C.Path;
    EXPECT_EQ(Fd.Valid(), C.Error == 0) << C.Path;
    if (C.Error != 0) {
      EXPECT_EQ(ReasonText(C.Error), C.Reason) << C.Path;
    }

    // The whole-file reader every loader uses behaves the same.
    const auto Text = ReadWholeFile(C.Path, 1024, Error);
    EXPECT_EQ(Error, C.Error) << C.Path;
    EXPECT_EQ(Text.has_value(), C.Error == 0) << C.Path;
    if (Text) {
      EXPECT_EQ(*Text, "content");
    }
  }
  ::close(Sock);

  // The descriptor handed out blocks as usual: a read waits for data instead of
  // failing with EAGAIN.
  int Error = 0;
  TUniqueFd Fd = OpenRegularFile(Dir + "plain", Error);
  ASSERT_TRUE(Fd.Valid());
  EXPECT_EQ(::fcntl(Fd.Get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(Fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FileIoTest, WriteAllReportsTheReasonItStopped) {
  // A device that is always full: the reason is the system's, not a loop.
  TUniqueFd Full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(Full.Valid());
  EXPECT_EQ(WriteAll(Full.Get(), "data"), ENOSPC);
  EXPECT_EQ(ReasonText(ENOSPC), "No space left on device");

  TUniqueFd ReadOnly(::open((Root.DataDir() + ".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(WriteAll(ReadOnly.Get(), "data"), EBADF);

  // A pipe whose reader is gone: EPIPE (SIGPIPE ignored for the check).
  int P[2];
  ASSERT_EQ(::pipe2(P, O_CLOEXEC), 0);
  ::close(P[0]);
  auto* Old = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(WriteAll(P[1], "data"), EPIPE);
  ::signal(SIGPIPE, Old);
  ::close(P[1]);

  // Large content goes out whole.
  int Q[2];
  ASSERT_EQ(::pipe2(Q, O_CLOEXEC), 0);
  const std::string Big(1 << 20, 'x');
  std::string Got;
  std::thread Reader([&] {
    char Buffer[65536];
    ssize_t N;
    while ((N = ::read(Q[0], Buffer, sizeof Buffer)) > 0) Got.append(Buffer, static_cast<std::size_t>(N));
  });
  EXPECT_EQ(WriteAll(Q[1], Big), 0);
  ::close(Q[1]);
  Reader.join();
  ::close(Q[0]);
  EXPECT_EQ(Got, Big);
}

TEST_F(FileIoTest, ATemporaryFileIsGoneUnlessRenamedIntoPlace) {
  int Error = -1;
  std::string Dropped;
  {
    TTempFile Temp = TTempFile::CreateUnique(Dir + ".x.tmp.XXXXXX", Error);
    ASSERT_EQ(Error, 0);
    ASSERT_TRUE(Temp.Valid());
    Dropped = Temp.Path();
    EXPECT_TRUE(fs::exists(Dropped));
    struct stat St {};
    ASSERT_EQ(::fstat(Temp.Fd(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0600u);
    TTempFile Moved = std::move(Temp);   // the new owner removes it
    EXPECT_TRUE(fs::exists(Dropped));
  }
  EXPECT_FALSE(fs::exists(Dropped)) << "removed when its owner went";

  {
    TTempFile Temp = TTempFile::CreateAt(Dir + "named.tmp", Error);
    ASSERT_EQ(Error, 0);
    EXPECT_EQ(WriteAll(Temp.Fd(), "new"), 0);
    EXPECT_EQ(Temp.SyncAndClose(), 0);
    EXPECT_EQ(Temp.RenameTo(Dir + "target"), 0);
  }
  EXPECT_EQ(testkit::ReadFile(Dir + "target"), "new") << "kept once renamed";
  EXPECT_FALSE(fs::exists(Dir + "named.tmp"));

  // A named temporary file left by a writer that died is replaced, and a symbolic
  // link in its place is never followed.
  Root.WriteFile("data/named.tmp", "left over");
  fs::create_symlink(Dir + "target", Dir + "linked.tmp");
  {
    TTempFile Temp = TTempFile::CreateAt(Dir + "named.tmp", Error);
    ASSERT_EQ(Error, 0);
    struct stat St {};
    ASSERT_EQ(::fstat(Temp.Fd(), &St), 0);
    EXPECT_EQ(St.st_size, 0);
    TTempFile Linked = TTempFile::CreateAt(Dir + "linked.tmp", Error);
    EXPECT_EQ(Error, 0);
    EXPECT_FALSE(fs::is_symlink(Dir + "linked.tmp"));
  }
  EXPECT_EQ(testkit::ReadFile(Dir + "target"), "new");

  // Creation in a folder that is not there gives the reason.
  TTempFile Nowhere = TTempFile::CreateUnique(Dir + "no/such/.x.XXXXXX", Error);
  EXPECT_FALSE(Nowhere.Valid());
  EXPECT_EQ(Error, ENOENT);
}

// Unit etc: the data directory in the registry and the online check.
#include "config/etc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/Registry.h"
#include "support/TempRoot.h"

using namespace platform::reg;

namespace {

// Both GetDataDir and SetDataDir use this registry key path; the set-then-get test shows it stored
// as a .key file under the root's registry folder.
constexpr char Key[] = "SOFTWARE\\HALLVIK\\TORVANE";

// Writes DATADIR directly with any type and data, bypassing SetDataDir, to set up values the
// program itself would not write.
void PutValue(DWORD Type, const std::string& Data) {
  TRegKey K;
  ASSERT_EQ(RegCreateKeyEx(Key, KEY_ALL_ACCESS, K), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(K, "DATADIR", Type, Data), ERROR_SUCCESS);
}

}  // namespace

TEST(DataDir, MissingKeyOrValueReadsEmpty) {
  testkit::TempRoot Root;
  // When neither the key nor the value exists the result is an empty string, not an error; a key
  // without the value reads the same way.
  EXPECT_EQ(GetDataDir(), "");
  TRegKey K;
  ASSERT_EQ(RegCreateKeyEx(Key, KEY_ALL_ACCESS, K), ERROR_SUCCESS);
  EXPECT_EQ(GetDataDir(), "");
}

TEST(DataDir, SetThenGetReadsAfreshEachTime) {
  testkit::TempRoot Root;
  SetDataDir("/srv/torvane/");
  EXPECT_EQ(GetDataDir(), "/srv/torvane/");
  EXPECT_TRUE(std::filesystem::exists(Root.Path("etc/torvane/registry/SOFTWARE/HALLVIK/TORVANE.key")));
  SetDataDir("/opt/with space/");
  EXPECT_EQ(GetDataDir(), "/opt/with space/");
  // A change made behind the function's back is seen at the next call.
  PutValue(REG_SZ, "/elsewhere/");
  // GetDataDir keeps no cache, so a value written straight into the key is returned at once.
  EXPECT_EQ(GetDataDir(), "/elsewhere/");
}

TEST(DataDir, ExpandableStringIsReadUnexpanded) {
  testkit::TempRoot Root;
  PutValue(REG_EXPAND_SZ, "$HOME/%DATA%/torvane/");
  // Neither the $HOME part nor the %DATA% part is replaced.
  EXPECT_EQ(GetDataDir(), "$HOME/%DATA%/torvane/");
}

TEST(DataDir, NonTextTypeIsAnError) {
  testkit::TempRoot Root;
  for (DWORD Type : {REG_DWORD, REG_BINARY, REG_MULTI_SZ}) {
    // The DWORD type gets its binary form; the other two types get two bytes, an x followed by a
    // NUL.
    PutValue(Type, Type == REG_DWORD ? DwordData(7) : std::string("x\0", 2));
    try {
      GetDataDir();
      ADD_FAILURE() << "type " << Type << " accepted";
    } catch (const ERegistryException& E) {
      EXPECT_STREQ(E.what(), "Invalid data type for 'DATADIR'");
    }
  }
}

TEST(DataDir, SetDataDirWithoutTheRightToWriteIsSilent) {
  testkit::TempRoot Root;
  // The root must stay traversable after the child drops its rights.
  std::filesystem::permissions(Root.Dir(), std::filesystem::perms(0755));
  std::filesystem::create_directories(Root.Path("etc/torvane/registry"));
  // As non-root, a read-only folder blocks the write. As root the folder stays root's, so the
  // child's switch to other ids blocks it.
  if (geteuid() != 0) chmod(Root.Path("etc/torvane/registry").c_str(), 0555);
  const pid_t Pid = fork();
  if (Pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    // SetDataDir must neither throw nor store anything. Exit code 0 means the read afterwards was
    // empty, 1 that a value was stored, and 2 that it threw.
    try {
      SetDataDir("/home/user/torvane/");
      _exit(GetDataDir().empty() ? 0 : 1);
    } catch (...) {
      _exit(2);
    }
  }
  int Status = 0;
  waitpid(Pid, &Status, 0);
  chmod(Root.Path("etc/torvane/registry").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  // Nothing was created, and the parent, with full rights, also reads no value.
  EXPECT_TRUE(std::filesystem::is_empty(Root.Path("etc/torvane/registry")));
  EXPECT_EQ(GetDataDir(), "");
}

// A key file that is there but cannot be read: the designed reader still finds
// no data directory, without waiting on it; the tools' reader says why.
TEST(DataDir, AKeyFileThatCannotBeReadIsNotAMissingSetting) {
  testkit::TempRoot Root;
  SetDataDir("/srv/torvane/");
  const std::string KeyFile = Root.Path("etc/torvane/registry/SOFTWARE/HALLVIK/TORVANE.key").string();
  const std::string Saved = testkit::ReadFile(KeyFile);
  struct TCase {
    const char* Name;
    std::function<void()> Break;
    const char* Reason;
  };
  // Each case replaces the key file: with a FIFO, which a plain open would wait on; with a folder;
  // and with text that is not a key.
  const TCase Cases[] = {
      {"fifo", [&] { std::filesystem::remove(KeyFile); ASSERT_EQ(::mkfifo(KeyFile.c_str(), 0600), 0); },
       "The configuration registry key could not be read."},
      {"folder", [&] { std::filesystem::remove(KeyFile); std::filesystem::create_directory(KeyFile); },
       "The configuration registry key could not be read."},
      {"damaged", [&] { std::filesystem::remove(KeyFile); Root.WriteFile(KeyFile.substr(Root.Dir().string().size() + 1), "junk\n"); },
       "The data is invalid."},
  };
  for (const auto& C : Cases) {
    C.Break();
    // The plain reader treats all three cases as not set, while GetDataDirOrRaise reports the key
    // path and the reason.
    EXPECT_EQ(GetDataDir(), "") << C.Name;
    try {
      GetDataDirOrRaise();
      ADD_FAILURE() << C.Name << ": read as no setting";
    } catch (const ERegistryException& E) {
      EXPECT_EQ(std::string(E.what()), std::string("Cannot read the registry key SOFTWARE\\HALLVIK\\TORVANE: ") + C.Reason)
          << C.Name;
    }
    // Removing the file after each case leaves it missing for the check after the loop.
    std::filesystem::remove(KeyFile);
  }

  // Missing stays "not set"; a readable key gives its value.
  EXPECT_EQ(GetDataDirOrRaise(), "");
  // WriteFile takes paths relative to the root, hence the stripped root prefix and separator.
  Root.WriteFile(KeyFile.substr(Root.Dir().string().size() + 1), Saved);
  EXPECT_EQ(GetDataDirOrRaise(), "/srv/torvane/");
}

TEST(Online, OverrideAndDefaultRoute) {
  testkit::TempRoot Root;
  // With no route file and no interface files under the root, nothing shows a connection.
  EXPECT_FALSE(IsOnline()) << "no connectivity facts at all: offline";
  // A route with an all-zero destination, that is a default route, on an interface whose state is
  // up counts as online.
  Root.WriteFile("proc/net/route",
                 "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                 "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  Root.WriteFile("sys/class/net/eth0/operstate", "up\n");
  EXPECT_TRUE(IsOnline());
  // The override file wins both ways: 0 forces offline despite the route, and 1 forces online
  // despite the interface being down.
  Root.WriteFile("etc/torvane/online", "0\n");
  EXPECT_FALSE(IsOnline());
  Root.WriteFile("etc/torvane/online", "1\n");
  Root.WriteFile("sys/class/net/eth0/operstate", "down\n");
  EXPECT_TRUE(IsOnline());
}

TEST(Online, NeverRaises) {
  testkit::TempRoot Root;
  // A folder where a file is expected, binary garbage, an unreadable override.
  std::filesystem::create_directories(Root.Path("proc/net/route"));
  Root.WriteFile("proc/net/ipv6_route", std::string("\0\0\xff\n\n", 5) + std::string(100000, 'x'));
  std::filesystem::create_directories(Root.Path("etc/torvane/online"));
  // None of these yields a usable route or override, so the result is offline and no exception
  // escapes.
  EXPECT_NO_THROW(EXPECT_FALSE(IsOnline()));
}

// The file-per-key registry: typed values, names without regard to case, access
// as the file system grants it, and keys that cannot leave the registry folder.
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "support/TempRoot.h"

using namespace platform::reg;

namespace {

// Each test gets a fresh fixture and so its own Root, below whose etc/torvane/registry the key
// files are kept.
class RegistryTest : public ::testing::Test {
 protected:
  testkit::TempRoot Root;
};

// Runs Body in a child process without the right to write below the root (as an
// unprivileged user when the tests run as root) and returns its exit code.
int RunUnprivileged(const std::function<int()>& Body) {
  // The child drops to group and user 65534 only when running as root, group first because a
  // process that has given up root may no longer change its group. Exit code 100 reports a failed
  // drop, apart from Body's own codes.
  const pid_t Pid = fork();
  if (Pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    _exit(Body());
  }
  int Status = 0;
  waitpid(Pid, &Status, 0);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

}  // namespace

TEST_F(RegistryTest, TypedValuesRoundTripThroughTheKeyFile) {
  TRegKey Key;
  bool Created = false;
  ASSERT_EQ(RegCreateKeyEx("SOFTWARE\\HALLVIK\\TORVANE", KEY_ALL_ACCESS, Key, &Created), ERROR_SUCCESS);
  EXPECT_TRUE(Created);

  struct TCase {
    const char* Name;
    DWORD Type;
    std::string Data;
  };
  // The cases hold what the text key file must keep intact: an empty value name (the default
  // value), empty data, embedded NUL and 0xff bytes, a multi-string with its NUL separators, and a
  // name with spaces and a percent sign.
  const TCase Cases[] = {
      {"DATADIR", REG_SZ, "/var/lib/torvane/"},
      {"Expand", REG_EXPAND_SZ, "%SystemRoot%\\Torvane\\"},
      {"Count", REG_DWORD, DwordData(0xDEADBEEF)},
      {"Big", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {"Blob", REG_BINARY, std::string("a b\n%\0\xff", 7)},
      {"Empty", REG_SZ, ""},
      {"", REG_SZ, "default value"},
      {"name with spaces %", REG_MULTI_SZ, std::string("one\0two\0", 8)},
  };
  for (const auto& C : Cases) ASSERT_EQ(RegSetValueEx(Key, C.Name, C.Type, C.Data), ERROR_SUCCESS) << C.Name;

  // A fresh handle reads the file again.
  TRegKey Reader;
  // Opened in lower case, so key names ignore case too, and this second handle finds the values
  // written through Key.
  ASSERT_EQ(RegOpenKeyEx("software\\hallvik\\torvane", KEY_READ, Reader), ERROR_SUCCESS);
  for (const auto& C : Cases) {
    DWORD Type = REG_NONE;
    std::string Data;
    ASSERT_EQ(RegQueryValueEx(Reader, C.Name, Type, Data), ERROR_SUCCESS) << C.Name;
    EXPECT_EQ(Type, C.Type) << C.Name;
    EXPECT_EQ(Data, C.Data) << C.Name;
  }
  DWORD N = 0;
  std::string Data;
  DWORD Type = 0;
  // "count" finds "Count", and DwordFromData turns the stored bytes back into the number DwordData
  // encoded.
  ASSERT_EQ(RegQueryValueEx(Reader, "count", Type, Data), ERROR_SUCCESS);
  ASSERT_TRUE(DwordFromData(Data, N));
  EXPECT_EQ(N, 0xDEADBEEFu);

  // Value names ignore case: a write in another case replaces the value.
  ASSERT_EQ(RegSetValueEx(Key, "datadir", REG_SZ, "/srv/torvane/"), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryValueEx(Reader, "DataDir", Type, Data), ERROR_SUCCESS);
  EXPECT_EQ(Data, "/srv/torvane/");
  // Reads the key file itself: the replaced value leaves no trace of its old data, so a write in
  // another case does not add a second entry.
  const std::string File = testkit::ReadFile(Reader.FilePath());
  EXPECT_EQ(File.find("/var/lib/torvane/"), std::string::npos);

  ASSERT_EQ(RegDeleteValue(Key, "Blob"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueEx(Reader, "Blob", Type, Data), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValue(Key, "Blob"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, MissingKeysValuesAndBadCalls) {
  TRegKey Key;
  EXPECT_EQ(RegOpenKeyEx("SOFTWARE\\HALLVIK\\TORVANE", KEY_READ, Key), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Key.IsOpen());
  // A name made only of separators names no key and is refused as a bad parameter rather than
  // looked up.
  EXPECT_EQ(RegOpenKeyEx("\\\\", KEY_READ, Key), ERROR_INVALID_PARAMETER);

  DWORD Type = 0;
  std::string Data;
  EXPECT_EQ(RegQueryValueEx(Key, "DATADIR", Type, Data), ERROR_INVALID_HANDLE);

  ASSERT_EQ(RegCreateKeyEx("SOFTWARE\\HALLVIK\\TORVANE", KEY_ALL_ACCESS, Key), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueEx(Key, "DATADIR", Type, Data), ERROR_FILE_NOT_FOUND);
  // Data that does not fit REG_DWORD, three bytes here, is refused instead of stored.
  EXPECT_EQ(RegSetValueEx(Key, "Count", REG_DWORD, "123"), ERROR_INVALID_PARAMETER);

  // A handle opened for reading does not write.
  TRegKey ReadOnly;
  ASSERT_EQ(RegOpenKeyEx("SOFTWARE\\HALLVIK\\TORVANE", KEY_READ, ReadOnly), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueEx(ReadOnly, "DATADIR", REG_SZ, "/x/"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(ReadOnly), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(ReadOnly), ERROR_INVALID_HANDLE);

  // A damaged key file gives no value rather than a wrong one.
  Root.WriteFile("etc/torvane/registry/SOFTWARE/HALLVIK/TORVANE.key", "torvane-registry 1\n1 DATADIR %Z\n");
  EXPECT_EQ(RegQueryValueEx(Key, "DATADIR", Type, Data), ERROR_INVALID_DATA);
}

TEST_F(RegistryTest, KeyNamesStayInsideTheRegistryFolder) {
  TRegKey Key;
  // Parent steps, both separator kinds and an embedded "/../" must still put the key file under
  // the registry folder, with no /../ in its path and nothing created at etc/EVIL.
  ASSERT_EQ(RegCreateKeyEx("..\\..\\..\\etc\\Evil/../x", KEY_ALL_ACCESS, Key), ERROR_SUCCESS);
  const auto Folder = Root.Path("etc/torvane/registry").string() + "/";
  EXPECT_EQ(Key.FilePath().rfind(Folder, 0), 0u) << Key.FilePath();
  EXPECT_EQ(Key.FilePath().find("/../"), std::string::npos) << Key.FilePath();
  EXPECT_FALSE(std::filesystem::exists(Root.Path("etc/EVIL")));
}

TEST_F(RegistryTest, WritersOfOneKeyDoNotLoseEachOthersValues) {
  TRegKey Key;
  ASSERT_EQ(RegCreateKeyEx("SOFTWARE\\HALLVIK\\TORVANE", KEY_ALL_ACCESS, Key), ERROR_SUCCESS);
  // Each thread writes 40 values through its own handle, and all 80 must be there afterwards. So
  // each write has to keep values another handle added meanwhile rather than write back an older
  // copy of the file.
  auto Writer = [&](const std::string& Prefix) {
    TRegKey Own;
    ASSERT_EQ(RegOpenKeyEx("SOFTWARE\\HALLVIK\\TORVANE", KEY_ALL_ACCESS, Own), ERROR_SUCCESS);
    for (int I = 0; I < 40; ++I) ASSERT_EQ(RegSetValueEx(Own, Prefix + std::to_string(I), REG_DWORD, DwordData(I)), ERROR_SUCCESS);
  };
  std::thread A(Writer, "a"), B(Writer, "b");
  A.join();
  B.join();
  for (const char* Prefix : {"a", "b"})
    for (int I = 0; I < 40; ++I) {
      DWORD Type = 0;
      std::string Data;
      EXPECT_EQ(RegQueryValueEx(Key, Prefix + std::to_string(I), Type, Data), ERROR_SUCCESS) << Prefix << I;
    }
}

TEST_F(RegistryTest, WriteAccessIsWhatTheFileSystemGrants) {
  {
    TRegKey Key;
    ASSERT_EQ(RegCreateKeyEx("SOFTWARE\\HALLVIK\\TORVANE", KEY_ALL_ACCESS, Key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(Key, "DATADIR", REG_SZ, "/data/"), ERROR_SUCCESS);
  }
  // Like HKEY_LOCAL_MACHINE: readable by everybody, writable by its owner only.
  std::filesystem::permissions(Root.Dir(), std::filesystem::perms(0755));
  const std::string Before = testkit::ReadFile(Root.Path("etc/torvane/registry/SOFTWARE/HALLVIK/TORVANE.key"));
  // As root, the child changes user and so meets the owner-only modes. Without root it keeps this
  // account, so the folder and the file are made read-only to get the same refusals.
  if (geteuid() != 0) {
    chmod(Root.Path("etc/torvane/registry/SOFTWARE/HALLVIK").c_str(), 0555);
    chmod(Root.Path("etc/torvane/registry/SOFTWARE/HALLVIK/TORVANE.key").c_str(), 0444);
  }
  // Each step that goes wrong returns its own code from 1 to 5, so the expectation names the
  // failing step; 100 means the drop of rights failed.
  const int Rc = RunUnprivileged([] {
    TRegKey Key;
    if (RegOpenKeyEx("SOFTWARE\\HALLVIK\\TORVANE", KEY_READ, Key) != ERROR_SUCCESS) return 1;
    DWORD Type = 0;
    std::string Data;
    if (RegQueryValueEx(Key, "DATADIR", Type, Data) != ERROR_SUCCESS || Data != "/data/") return 2;
    TRegKey Writer;
    // A write handle is refused when it is opened, not at its first write. Creating the existing
    // key or a new one beside it is refused too.
    if (RegOpenKeyEx("SOFTWARE\\HALLVIK\\TORVANE", KEY_WRITE, Writer) != ERROR_ACCESS_DENIED) return 3;
    if (RegCreateKeyEx("SOFTWARE\\HALLVIK\\TORVANE", KEY_ALL_ACCESS, Writer) != ERROR_ACCESS_DENIED) return 4;
    if (RegCreateKeyEx("SOFTWARE\\HALLVIK\\OTHER", KEY_ALL_ACCESS, Writer) != ERROR_ACCESS_DENIED) return 5;
    return 0;
  });
  EXPECT_EQ(Rc, 0);
  // The unchanged file and the absent OTHER.key show that the refused calls wrote nothing.
  EXPECT_EQ(testkit::ReadFile(Root.Path("etc/torvane/registry/SOFTWARE/HALLVIK/TORVANE.key")), Before);
  EXPECT_FALSE(std::filesystem::exists(Root.Path("etc/torvane/registry/SOFTWARE/HALLVIK/OTHER.key")));
  chmod(Root.Path("etc/torvane/registry/SOFTWARE/HALLVIK").c_str(), 0755);
}

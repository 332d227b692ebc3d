// A data directory that a group shares (set-group-ID folder, like the packaged
// /var/lib/torvane/): the table files and the activity log's files that Torvane
// creates there are the group's as well as their creator's, whatever the umask; in a
// private folder they stay as private as before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/MemTable.h"
#include "config/TableSchemas.h"
#include "engine/log/ActivityLog.h"
#include "support/TempRoot.h"

namespace {

mode_t ModeOf(const std::string& Path) {
  struct stat St {};
  EXPECT_EQ(::stat(Path.c_str(), &St), 0) << Path;
  return St.st_mode & 07777;
}

class TUmask {
 public:
  explicit TUmask(mode_t Mask) : FOld(::umask(Mask)) {}
  ~TUmask() { ::umask(FOld); }

 private:
  mode_t FOld;
};

TEST(SharedDataDirectoryTest, FilesCreatedThereAreTheGroupsAsWellWhateverTheUmask) {
  struct TCase {
    bool Shared;
    mode_t Umask;
    mode_t Table;
    mode_t Log;  // TVN.log, its lock and its clean marker
  };
  const TCase Cases[] = {
      {false, 022, 0600, 0644},
      {false, 077, 0600, 0600},
      {true, 022, 0660, 0664},
      {true, 077, 0660, 0660},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(testing::Message() << (Case.Shared ? "shared" : "private") << " folder, umask 0"
                                    << std::oct << Case.Umask);
    testkit::TempRoot Root;
    Root.WriteFile("etc/machine-id", "7d1c0f5e3b2a49c8a6e4d2f0b1c3a5e7\n");
    const std::string Dir = Root.DataDir();
    std::filesystem::permissions(Dir, std::filesystem::perms(Case.Shared ? 02770 : 0700));
    TUmask Mask(Case.Umask);

    TMemTable Settings;
    SetupSettingsTable(Settings);
    Settings.Open();
    Settings.Append();
    Settings.Post();
    Settings.SaveToFile(Dir + SettingsFileName);
    EXPECT_EQ(ModeOf(Dir + SettingsFileName), Case.Table);
    Settings.SaveToFile(Dir + SettingsFileName);
    EXPECT_EQ(ModeOf(Dir + SettingsFileName), Case.Table) << "a save over the file";

    const std::string Log = ActivityLogPath(Dir);
    AppendLogEntry(Log, "first");
    AppendLogEntry(Log, "second");
    for (const std::string& Path : {Log, Log + ".lock", Log + ".clean"})
      EXPECT_EQ(ModeOf(Path), Case.Log) << Path;
  }
}

TEST(SharedDataDirectoryTest, ALogMadeBeforeTheFolderWasSharedIsOpenedToTheGroup) {
  testkit::TempRoot Root;
  const std::string Dir = Root.DataDir();
  const std::string Log = ActivityLogPath(Dir);
  TUmask Mask(022);
  AppendLogEntry(Log, "while private");
  ASSERT_EQ(ModeOf(Log), 0644u);

  std::filesystem::permissions(Dir, std::filesystem::perms(02770));
  AppendLogEntry(Log, "now shared");
  EXPECT_EQ(ModeOf(Log), 0664u);
  EXPECT_NE(testkit::ReadFile(Log).find("while private"), std::string::npos);
}

}  // namespace

// A data directory that a group shares (set-group-ID folder, like the packaged
// /var/lib/torvane/, or one its group may create files in): the table files and the
// activity log's files that Torvane creates there are the group's as well as their
// creator's, whatever the umask; in a private folder they are their creator's alone.
// The log's files have the table files' mode.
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
    mode_t Folder;
    mode_t Umask;
    mode_t Mode;  // of the table file, TVN.log, its lock and its clean marker
  };
  const TCase Cases[] = {
      {0700, 022, 0600},
      {0700, 077, 0600},
      {02770, 022, 0660},
      {02770, 077, 0660},
      {0770, 022, 0660},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "folder 0" << Case.Folder << ", umask 0" << Case.Umask);
    testkit::TempRoot Root;
    Root.WriteFile("etc/machine-id", "7d1c0f5e3b2a49c8a6e4d2f0b1c3a5e7\n");
    const std::string Dir = Root.DataDir();
    std::filesystem::permissions(Dir, std::filesystem::perms(Case.Folder));
    TUmask Mask(Case.Umask);

    TMemTable Settings;
    SetupSettingsTable(Settings);
    Settings.Open();
    Settings.Append();
    Settings.Post();
    Settings.SaveToFile(Dir + SettingsFileName);
    EXPECT_EQ(ModeOf(Dir + SettingsFileName), Case.Mode);
    Settings.SaveToFile(Dir + SettingsFileName);
    EXPECT_EQ(ModeOf(Dir + SettingsFileName), Case.Mode) << "a save over the file";

    const std::string Log = ActivityLogPath(Dir);
    AppendLogEntry(Log, "first");
    AppendLogEntry(Log, "second");
    for (const std::string& Path : {Log, Log + ".lock", Log + ".clean"})
      EXPECT_EQ(ModeOf(Path), Case.Mode) << Path;
  }
}

TEST(SharedDataDirectoryTest, ALogMadeBeforeTheFolderWasSharedIsOpenedToTheGroup) {
  testkit::TempRoot Root;
  const std::string Dir = Root.DataDir();
  const std::string Log = ActivityLogPath(Dir);
  TUmask Mask(022);
  AppendLogEntry(Log, "while private");
  ASSERT_EQ(ModeOf(Log), 0600u);

  std::filesystem::permissions(Dir, std::filesystem::perms(02770));
  AppendLogEntry(Log, "now shared");
  EXPECT_EQ(ModeOf(Log), 0660u);
  EXPECT_NE(testkit::ReadFile(Log).find("while private"), std::string::npos);
}

}  // namespace

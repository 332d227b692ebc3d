// The installation's mark (X-Torvane-Mark) and its key file: a mark holds for the message
// it was made for, also after a relay passed it on, and for nothing else; the key is
// made once per data directory, with the data files' mode, and a key file that cannot
// be read is reported and left alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/message/ConnectorMark.h"
#include "engine/message/MailMessage.h"
#include "engine/scan/InstallationKey.h"
#include "support/TempRoot.h"

namespace {

const std::string KeyA(TMarkKey::Size, 'a');
const std::string KeyB(TMarkKey::Size, 'b');

void Load(TMailMessage& Message, const std::string& Raw) {
  Message.BeginLoad();
  Message.Append(Raw);
  Message.EndLoad();
}

std::string MarkFor(const std::string& Head, const std::string& Key) {
  TMailMessage M;
  Load(M, Head + "\r\nbody\r\n");
  return MarkLine(M, TMarkKey(Key));
}

// True when the message Head (with its mark among the fields) holds a mark under Key.
bool Holds(const std::string& Head, const std::string& Key = KeyA) {
  TMailMessage M;
  Load(M, Head + "\r\nanother body\r\n");
  return HasOwnMark(M, TMarkKey(Key));
}

const std::string Head =
    "From: Ann <ann@remote.org>\r\n"
    "To: bob@ext.com\r\n"
    "Subject: figures\r\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
    "Message-ID: <m1@remote.org>\r\n";

std::string Replaced(std::string Text, const std::string& From, const std::string& To) {
  const auto At = Text.find(From);
  if (At != std::string::npos) Text.replace(At, From.size(), To);
  return Text;
}

mode_t ModeOf(const std::string& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 ? St.st_mode & 07777 : 0;
}

}  // namespace

TEST(ConnectorMark, HoldsForItsMessageOnTheWayBackAndForNothingElse) {
  const std::string Mark = MarkFor(Head, KeyA);
  EXPECT_TRUE(Mark.starts_with("X-Torvane-Mark: v1; h=message-id:date:from; mac=")) << Mark;
  // The mark is derived from the key, so the key's own text must not appear in it.
  EXPECT_EQ(Mark.find(KeyA), std::string::npos);

  struct TCase {
    const char* Name;
    std::string Fields;  // the header block of the message that comes back
    bool Holds;
  };
  // Marked is the header block as delivered: Head, the connector stamp, then the mark line, each
  // ending in CR LF.
  const std::string Marked = Head + "X-POP3-Connector: Torvane V1.0\r\n" + Mark + "\r\n";
  std::string Tampered = Marked;
  // Flips the first character after "mac=" to 'A', or to 'B' if it already was 'A', so the MAC
  // always differs by one character.
  char& Digit = Tampered[Tampered.find("mac=") + 4];
  Digit = Digit == 'A' ? 'B' : 'A';
  const TCase Cases[] = {
      {"as delivered", Marked, true},
      {"passed on by a relay: trace field, tagged subject, To rewritten",
       "Received: from mail.office.local by relay\r\n" +
           Replaced(Replaced(Marked, "Subject: figures", "Subject: [EXTERNAL] figures"), "bob@ext.com",
                    "bob@office.local"),
       true},
      {"fields folded anew and their names in another case",
       Replaced(Replaced(Marked, "From: Ann <ann@remote.org>", "from: Ann\r\n\t <ann@remote.org> "),
                "Message-ID: <m1@remote.org>", "MESSAGE-ID:\r\n <m1@remote.org>"),
       true},
      {"the mark folded by a relay", Replaced(Marked, "; mac=", ";\r\n mac="), true},
      {"another Message-ID", Replaced(Marked, "<m1@remote.org>", "<m2@remote.org>"), false},
      {"another Date", Replaced(Marked, "10:00:00", "10:00:01"), false},
      {"another From", Replaced(Marked, "ann@remote.org", "eve@remote.org"), false},
      {"the Message-ID left out", Replaced(Marked, "Message-ID: <m1@remote.org>\r\n", ""), false},
      {"a second From", Marked + "From: eve@remote.org\r\n", false},
      {"under another installation's key", Head + MarkFor(Head, KeyB) + "\r\n", false},
      {"the MAC changed", Tampered, false},
      {"the Message-ID taken out of h", Replaced(Marked, "h=message-id:date:from", "h=date:from"), false},
      {"a field named twice in h", Replaced(Marked, "h=message-id:", "h=message-id:message-id:"), false},
      {"another version", Replaced(Marked, "v1;", "v2;"), false},
      {"only the stamp", Head + "X-POP3-Connector: Torvane V1.0\r\n", false},
  };
  // Each case is loaded with a different body from the one the mark was made with, so a holding
  // mark cannot depend on the body.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Holds(C.Fields), C.Holds) << C.Fields;
  }
  // The same delivered block under KeyB must not hold: an installation only accepts marks made
  // with its own key.
  EXPECT_FALSE(Holds(Marked, KeyB)) << "another installation does not take it for its own";
}

// A mark binds the fields the message had: a Message-ID that the internal server adds
// on the way back does not hide the loop, and a message with none of the three fields
// binds their absence.
TEST(ConnectorMark, BindsTheFieldsTheMessageHad) {
  const std::string NoId = Replaced(Head, "Message-ID: <m1@remote.org>\r\n", "");
  const std::string Mark = MarkFor(NoId, KeyA);
  // The field absent when the mark was made is left out of h, so h lists only date and from.
  EXPECT_NE(Mark.find("h=date:from;"), std::string::npos) << Mark;
  // Because h does not name message-id, a Message-ID added later is not checked and the mark still
  // holds; the changed Date below does break it.
  EXPECT_TRUE(Holds(NoId + "Message-ID: <added-by-exchange@office.local>\r\n" + Mark + "\r\n"));
  EXPECT_FALSE(Holds(Replaced(NoId, "10:00", "11:00") + Mark + "\r\n"));

  const std::string Bare = "To: bob@ext.com\r\nSubject: none of them\r\n";
  const std::string BareMark = MarkFor(Bare, KeyA);
  // With none of the three fields present, h names all three, so the mark binds their absence and
  // a From added later breaks it.
  EXPECT_NE(BareMark.find("h=message-id:date:from;"), std::string::npos) << BareMark;
  EXPECT_TRUE(Holds(Bare + BareMark + "\r\n"));
  EXPECT_FALSE(Holds(Bare + "From: eve@remote.org\r\n" + BareMark + "\r\n"));
}

TEST(InstallationKey, MadeOnceWithTheModeOfTheDataFiles) {
  struct TCase {
    bool Shared;
    mode_t Mode;
  };
  // Under umask 077 a file created with default bits would get at most 0600, so 0660 in the shared
  // case shows the mode comes from the directory, not the umask; the old umask is restored after
  // the loop.
  const mode_t Before = ::umask(077);
  for (const TCase& C : {TCase{false, 0600}, TCase{true, 0660}}) {
    SCOPED_TRACE(C.Shared ? "group-shared data directory" : "private data directory");
    testkit::TempRoot Root;
    const std::string Dir = Root.DataDir();
    // 02770 is a setgid, group-writable directory, the shared case; 0700 is the private one.
    std::filesystem::permissions(Dir, std::filesystem::perms(C.Shared ? 02770 : 0700));
    const std::string Path = Dir + InstallationKeyFileName;
    // The first call finds no file and must create it.
    const TMarkKey Made = ReadOrMakeInstallationKey(Dir);
    EXPECT_EQ(ModeOf(Path), C.Mode);
    const std::string Text = testkit::ReadFile(Path);
    EXPECT_TRUE(Text.starts_with("Torvane installation key 1\n")) << Text;
    // The heading is 27 characters with its LF, 32 key bytes are 44 base64 characters, plus the
    // final LF: 72 in all.
    EXPECT_EQ(Text.size(), 27u + 44u + 1u) << "32 bytes in base64 on the second line";
    TMailMessage M;
    Load(M, Head + "\r\nbody\r\n");
    const std::string Mark = MarkLine(M, Made);
    // A second call must give the same mark, so it read the file rather than making a new key, and
    // the file's text is unchanged.
    EXPECT_EQ(MarkLine(M, ReadOrMakeInstallationKey(Dir)), Mark) << "read again, not made anew";
    EXPECT_EQ(testkit::ReadFile(Path), Text);
    std::vector<std::string> Files;
    for (const auto& Entry : std::filesystem::directory_iterator(Dir)) Files.push_back(Entry.path().filename());
    // Only the key file may be in the directory afterwards.
    EXPECT_EQ(Files, std::vector<std::string>{InstallationKeyFileName}) << "no temporary file left behind";
    testkit::TempRoot Other;
    // A fresh data directory gets its own key, so its mark for the same message differs.
    EXPECT_NE(MarkLine(M, ReadOrMakeInstallationKey(Other.DataDir())), Mark) << "another data directory, another key";
  }
  ::umask(Before);
}

// Scans that start at the same moment in a new data directory end up with one key.
TEST(InstallationKey, ScansMakingItAtOnceAgreeOnOne) {
  TMailMessage M;
  Load(M, Head + "\r\nbody\r\n");
  // Five rounds, each in a new directory, give the race between the makers more chances to show.
  for (int Round = 0; Round < 5; ++Round) {
    testkit::TempRoot Root;
    const std::string Dir = Root.DataDir();
    std::vector<std::string> Marks(6);
    std::vector<std::thread> Scans;
    // Six threads call ReadOrMakeInstallationKey on one empty directory at once. Each mark must
    // equal the one from a later read of the stored key, so all threads ended up with that one
    // key.
    for (auto& Mark : Marks)
      Scans.emplace_back([&Mark, &Dir, &M] { Mark = MarkLine(M, ReadOrMakeInstallationKey(Dir)); });
    for (auto& T : Scans) T.join();
    for (const auto& Mark : Marks) EXPECT_EQ(Mark, MarkLine(M, ReadOrMakeInstallationKey(Dir)));
  }
}

TEST(InstallationKey, AKeyFileThatCannotBeReadIsReportedAndLeftAlone) {
  struct TCase {
    const char* Name;
    // An empty Content means a directory is created where the key file belongs.
    std::string Content;  // empty: a folder in its place
    const char* Reason;
  };
  // A well-formed key file; the last check expects it to give the same marks as KeyA.
  const std::string Good = "Torvane installation key 1\nYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=\n";
  const TCase Cases[] = {
      {"a folder in its place", "", "Cannot read the installation key "},
      {"an empty line", "\n", " is damaged; remove it, and the next scan makes a new one"},
      {"another heading", Replaced(Good, "key 1", "key 2"), " is damaged"},
      {"not base64", Replaced(Good, "YWFh", "Y*Fh"), " is damaged"},
      {"a short key", Replaced(Good, "YWFhYWFhYWFh", ""), " is damaged"},
      {"cut off", Good.substr(0, Good.size() - 1), " is damaged"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    testkit::TempRoot Root;
    const std::string Dir = Root.DataDir();
    const std::string Path = Dir + InstallationKeyFileName;
    if (C.Content.empty()) std::filesystem::create_directory(Path);
    else Root.WriteFile(std::string("data/") + InstallationKeyFileName, C.Content);
    try {
      ReadOrMakeInstallationKey(Dir);
      // Reached only when no EEngineError was thrown.
      ADD_FAILURE() << "a key was had";
    } catch (const EEngineError& E) {
      // The error text must contain both the case's reason and the key file's path.
      EXPECT_NE(std::string(E.what()).find(C.Reason), std::string::npos) << E.what();
      EXPECT_NE(std::string(E.what()).find(Path), std::string::npos) << E.what();
    }
    // Skipped for the directory case, which has no file text to compare.
    if (!C.Content.empty()) {
      EXPECT_EQ(testkit::ReadFile(Path), C.Content) << "left as it was";
    }
  }
  testkit::TempRoot Root;
  Root.WriteFile(std::string("data/") + InstallationKeyFileName, Good);
  TMailMessage M;
  Load(M, Head + "\r\nbody\r\n");
  // A readable key file is used as written, not replaced: marks under it equal those made with
  // KeyA.
  EXPECT_EQ(MarkLine(M, ReadOrMakeInstallationKey(Root.DataDir())), MarkLine(M, TMarkKey(KeyA)));
}

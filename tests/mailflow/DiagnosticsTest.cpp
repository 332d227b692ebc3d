// The reason of a failure reaches the user: torvane-scan run as a user runs it, over
// loopback POP3 and SMTP servers. Each error line of the activity log has a journal
// entry (below the test root: the event log's file) and a line on standard error with
// the account, the server, the command and the reply; --trace shows the conversation.
// No password ever shows in any of them. The exit status says whether the run needs
// attention.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mailflow/EndToEndFixture.h"
#include "support/Pop3TestServer.h"

extern char** environ;

namespace {

using namespace e2e;
using testkit::Pop3TestServer;
using testkit::SmtpAction;

struct TToolRun {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

class DiagnosticsTest : public ScanFixture {
 protected:
  void SetUp() override {
    ScanFixture::SetUp();
    ASSERT_EQ(::access(Program.c_str(), X_OK), 0) << Program << " is not built";
  }


  TToolRun RunScan(std::vector<std::string> Extra = {}) {
    const std::string Out = Root.Path("scan.out").string(), Err = Root.Path("scan.err").string();
    std::vector<std::string> Args{Program, "--datadir", DataDir};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    std::vector<char*> Argv;
    for (auto& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Files;
    posix_spawn_file_actions_init(&Files);
    posix_spawn_file_actions_addopen(&Files, 1, Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&Files, 2, Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t Pid = -1;
    const int Rc = posix_spawn(&Pid, Program.c_str(), &Files, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Files);
    TToolRun R;
    if (Rc != 0) return R;
    int Status = 0;
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    R.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    R.Out = testkit::ReadFile(Out);
    R.Err = testkit::ReadFile(Err);
    return R;
  }

  // The journal entries torvane-scan wrote (the event log's file below the test root).
  std::vector<std::string> Journal() const {
    std::vector<std::string> Out;
    const auto Path = Root.Path("var/log/torvane/eventlog");
    if (!std::filesystem::exists(Path)) return Out;
    const std::string All = testkit::ReadFile(Path);
    std::size_t Pos = 0;
    while (Pos < All.size()) {
      const auto End = All.find('\n', Pos);
      Out.push_back(All.substr(Pos, End - Pos));
      Pos = End == std::string::npos ? All.size() : End + 1;
    }
    return Out;
  }

  static bool Has(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }

  const std::string Program = std::string(TORVANE_BIN_DIR) + "/torvane-scan";
  Pop3TestServer Pop3{"office", "Tr0ub4dor&3"};
};

TEST_F(DiagnosticsTest, RefusedLoginReasonInJournalAndOnStandardErrorWithoutThePassword) {
  TAccount A = AccountOn(Pop3, "Office");
  A.Password = "wrong-Secr3t";
  Configure({A});
  const auto R = RunScan();
  EXPECT_EQ(R.Exit, 3) << R.Err;
  EXPECT_EQ(R.Out, "New Messages: 0 Accounts checked: 1\n");
  // The activity log keeps its text.
  EXPECT_EQ(LogMessages(testkit::ReadFile(DataDir + "TVN.log")),
            (std::vector<std::string>{"Error while connecting to Office",
                                      "Scan Done. Results: New Messages: 0 Accounts checked: 1"}));
  const std::string Reason = "Error while connecting to Office: POP3 server 127.0.0.1:" +
                             std::to_string(Pop3.Port()) + ": POP3 server refused PASS: -ERR [AUTH] Authentication failed.";
  const auto Entries = Journal();
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_EQ(Entries[0].rfind("torvane-scan[", 0), 0u) << Entries[0];
  EXPECT_TRUE(Has(Entries[0], "]: Error: " + Reason)) << Entries[0];
  EXPECT_EQ(R.Err, "torvane-scan: " + Reason + "\n");
  for (const auto& Text : {Entries[0], R.Err}) EXPECT_FALSE(Has(Text, "wrong-Secr3t")) << Text;
}

TEST_F(DiagnosticsTest, RefusedRecipientReasonNamesTheMessageServerAndReply) {
  Pop3.SetMessages({SimpleMessage("ghost@remote.org", "m1"), SimpleMessage("ann@remote.org", "m2")});
  Configure({AccountOn(Pop3, "Office")});
  Smtp.Script("RCPT", SmtpAction::Reply("550 5.1.1 <ghost@remote.org>: Recipient address rejected"), "ghost@");
  const auto R = RunScan({"--trace"});
  EXPECT_EQ(R.Exit, 3) << R.Err;
  EXPECT_EQ(R.Out, "New Messages: 2 Accounts checked: 1\n");
  const std::string Reply = "550 5.1.1 <ghost@remote.org>: Recipient address rejected";
  EXPECT_EQ(LogMessages(testkit::ReadFile(DataDir + "TVN.log")),
            (std::vector<std::string>{"Message <m1@remote.org> of Office refused: SMTP server refused RCPT TO: " + Reply,
                                      "Scan Done. Results: New Messages: 2 Accounts checked: 1"}));
  const std::string Reason = "Message <m1@remote.org> of Office refused: SMTP server 127.0.0.1:" +
                             std::to_string(Smtp.Port()) + ": SMTP server refused RCPT TO: " + Reply;
  const auto Entries = Journal();
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_TRUE(Has(Entries[0], "]: Error: " + Reason)) << Entries[0];
  EXPECT_TRUE(Has(R.Err, "\ntorvane-scan: " + Reason + "\n")) << R.Err;
  // The trace shows the refusal where it happened, the refused message's connection
  // ended with QUIT, and the next message delivered; no password, no content.
  for (const std::string& Line : std::vector<std::string>{"SMTP C: RCPT TO:<ghost@remote.org>\n",
                                                          "SMTP S: " + Reply + "\n", "SMTP C: QUIT\n",
                                                          "SMTP C: RCPT TO:<ann@remote.org>\n", "POP3 C: PASS ********\n"})
    EXPECT_TRUE(Has(R.Err, Line)) << Line << "\n" << R.Err;
  for (const std::string& Text : {Entries[0], R.Err}) {
    EXPECT_FALSE(Has(Text, "Tr0ub4dor&3")) << Text;
    EXPECT_FALSE(Has(Text, "Body of")) << Text;
  }
  EXPECT_EQ(Pop3.MessageCount(), 1u);
}

TEST_F(DiagnosticsTest, TraceShowsBothConversationsWithThePasswordMasked) {
  Pop3.SetMessages({SimpleMessage("ann@remote.org", "m1")});
  TAccount Good = AccountOn(Pop3, "Office");
  TAccount Bad = AccountOn(Pop3, "Typo");
  Bad.User = "offfice";  // another mailbox on the same server, with a password it does not take
  Bad.Password = "wrong-Secr3t";
  Configure({Bad, Good});
  const auto R = RunScan({"--trace"});
  EXPECT_EQ(R.Exit, 3) << R.Err;
  for (const char* Line : {"POP3 C: USER office\n", "POP3 C: PASS ********\n",
                           "POP3 S: -ERR [AUTH] Authentication failed.\n", "POP3 C: STAT\n", "POP3 C: RETR 1\n",
                           "SMTP C: RCPT TO:<ann@remote.org>\n", "SMTP C: DATA\n", "SMTP S: 354", "SMTP C: .\n",
                           "POP3 C: DELE 1\n", "POP3 C: QUIT\n"})
    EXPECT_TRUE(Has(R.Err, Line)) << Line << "\n" << R.Err;
  EXPECT_TRUE(Has(R.Err, "torvane-scan: Error while connecting to Typo: POP3 server")) << R.Err;
  // Neither password, and no message content.
  for (const char* Secret : {"wrong-Secr3t", "Tr0ub4dor&3", "Body of m1"}) EXPECT_FALSE(Has(R.Err, Secret)) << Secret;
  EXPECT_EQ(Pop3.MessageCount(), 0u);
}

TEST_F(DiagnosticsTest, ExitStatusIsZeroOnlyWhenNothingNeedsAttention) {
  Pop3.SetMessages({SimpleMessage("ann@remote.org", "m1")});
  Configure({AccountOn(Pop3, "Office")});
  const auto Clean = RunScan();
  EXPECT_EQ(Clean.Exit, 0) << Clean.Err;
  EXPECT_EQ(Clean.Err, "");
  EXPECT_TRUE(Journal().empty());

  // An unreachable internal server: the account fails, the run completes.
  Pop3.SetMessages({SimpleMessage("ann@remote.org", "m2")});
  std::uint16_t Closed;
  {
    testkit::SmtpTestServer Gone;
    Closed = Gone.Port();
  }
  Configure({AccountOn(Pop3, "Office")}, "127.0.0.1", Closed);
  const auto Failed = RunScan();
  EXPECT_EQ(Failed.Exit, 3);
  EXPECT_EQ(Failed.Out, "New Messages: 1 Accounts checked: 1\n");
  EXPECT_TRUE(Has(Failed.Err, "Error while connecting to Office: SMTP server 127.0.0.1:" + std::to_string(Closed) +
                                  ": Cannot connect: Connection refused"))
      << Failed.Err;
}

}  // namespace

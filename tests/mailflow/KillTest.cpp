// Killing the scanning process at any moment never loses a message and delivers none
// twice: torvane-scan is started again and again and SIGKILLed at a random point of its
// POP3 conversation (the POP3 test server kills it as the chosen command arrives) or
// right after the internal server has accepted a chosen number of messages. After every
// kill each message is still on the POP3 server or was accepted by the SMTP server; a
// last, undisturbed scan then empties the mailbox.
//
// The one duplicate a kill may cause: the internal server accepted a message and the
// kill came before its id reached the delivery ledger. After each kill the test finds
// such a window (accepted in that run, still on the POP3 server, not in the ledger): at
// most one per kill, and in the end every message arrived exactly once plus once per
// window hit. The test prints how many windows it hit.
//
// It runs twice: over plain POP3 and SMTP, and over POP3S with SMTP STARTTLS (a kill
// then lands in TLS handshakes and records as well).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "engine/scan/DeliveryLedger.h"
#include "mailflow/EndToEndFixture.h"
#include "support/Pop3TestServer.h"
#include "support/TestPki.h"

extern char** environ;

namespace {

using namespace e2e;

// Plain and TLS sessions, and a plain one whose server offers PIPELINING (a kill then
// lands in the middle of a window of RETR and DELE written ahead).
enum class TTransport { Plain, Tls, PlainPipelined };

class KillFixture : public ScanFixture {
 protected:
  // Where a run's standard error goes (each run replaces it): the reason of an exit
  // other than 0.
  std::string ErrFile() const { return Root.Path("scan.err").string(); }
  pid_t StartScan() {
    const std::string Program = std::string(TORVANE_BIN_DIR) + "/torvane-scan";
    posix_spawn_file_actions_t Files;
    posix_spawn_file_actions_init(&Files);
    posix_spawn_file_actions_addopen(&Files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Files, 2, ErrFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* Argv[] = {Program.c_str(), "--datadir", DataDir.c_str(), nullptr};
    pid_t Pid = -1;
    // TORVANE_ROOT of this process (the test's machine root) goes with the environment.
    const int Rc = posix_spawn(&Pid, Program.c_str(), &Files, nullptr, const_cast<char**>(Argv), environ);
    posix_spawn_file_actions_destroy(&Files);
    return Rc == 0 ? Pid : -1;
  }
  // The complete records of the ledger at Path as subjects: the test server's id
  // "uid-<n>" stands for the message with the subject Prefix + n (a record cut off by a
  // kill counts as absent).
  static std::set<std::string> LedgerSubjects(const std::string& Path, const std::string& Prefix) {
    std::set<std::string> Subjects;
    if (!std::filesystem::exists(Path)) return Subjects;
    const std::string Text = testkit::ReadFile(Path);
    std::size_t Pos = 0;
    for (int Line = 0; Pos < Text.size(); ++Line) {
      const std::size_t End = Text.find('\n', Pos);
      if (End == std::string::npos) break;
      const std::string Record = Text.substr(Pos, End - Pos);
      Pos = End + 1;
      if (Line >= 2 && Record.rfind("uid-", 0) == 0) Subjects.insert(Prefix + Record.substr(4, Record.find(' ') - 4));
    }
    return Subjects;
  }
  // Waits for the child; true when it ended by itself with status 0.
  static bool Reap(pid_t Pid) {
    int Status = 0;
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
  }
};

class KillTest : public KillFixture, public ::testing::WithParamInterface<TTransport> {};

TEST_P(KillTest, KilledScansNeverLoseAMessage) {
  const std::string Program = std::string(TORVANE_BIN_DIR) + "/torvane-scan";
  ASSERT_EQ(::access(Program.c_str(), X_OK), 0) << Program << " is missing: build the torvane-scan target";

  testkit::Pop3TestServer Pop3;
  Pop3.SetPipelining(GetParam() == TTransport::PlainPipelined);
  std::set<std::string> Expected;
  int Added = 0;
  // Adds messages msg<n> in order (the server's id of msg<n> is "uid-<n>").
  auto AddMessages = [&](int Count) {
    for (int N = 0; N < Count; ++N) {
      const int I = ++Added;
      std::string Extra;
      // A few large messages, spooled by the scanner, so that kills land mid-transfer too.
      if (I % 8 == 0) Extra = "X-Filler: yes\r\n";
      std::string M =
          SimpleMessage("user" + std::to_string(I) + "@example.com", "msg" + std::to_string(I), DateAgo(60), Extra);
      if (I % 8 == 0) {
        for (int L = 0; L < 20000; ++L) M += std::string(76, static_cast<char>('A' + L % 26)) + "\r\n";
      }
      Expected.insert(SubjectOf(M));
      Pop3.AddMessage(M);
    }
  };
  AddMessages(24);

  TAccount A;
  A.Name = "Killed";
  A.Port = Pop3.Port();
  A.ForwardMethod = 0;
  testkit::TSettingsExtra Settings;
  std::optional<testkit::TestPki> Pki;
  if (GetParam() == TTransport::Tls) {
    Pki.emplace();
    const testkit::TTestCert Cert = Pki->Issue();
    Pop3.EnableTls(testkit::Pop3TestServer::TTls::Implicit, Cert.CertFile, Cert.KeyFile);
    Smtp.EnableTls(testkit::SmtpTestServer::TTls::StartTls, Cert.CertFile, Cert.KeyFile);
    A.Extra = {{"Pop3Security", "2"}, {"Pop3CAFile", Pki->CaFile()}};
    Settings = {{"SMTPSecurity", "1"}, {"SMTPCAFile", Pki->CaFile()}};
  }
  testkit::WriteConfiguration(DataDir, {A}, "127.0.0.1", Smtp.Port(), Settings);

  // The ids the delivery ledger holds, as subjects (the test server's ids are "uid-<n>"
  // for the n-th message added, and message n has the subject "msg<n>").
  auto InLedger = [&] { return LedgerSubjects(DataDir + TDeliveryLedger::FileName(1), "msg"); };

  std::mt19937 Rng(20240601);
  int Sessions = 0;
  int Killed = 0;
  int Windows = 0;  // acceptances whose ledger record a kill cut off
  for (int Round = 0; Round < 24; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    // A mailbox emptied by an undisturbed run gets new mail, so that every run has work.
    if (Pop3.MessageCount() == 0) AddMessages(8);
    // Messages this run will deliver: those on the server that the ledger does not know.
    std::size_t Pending = 0;
    {
      const auto Known = InLedger();
      for (const auto& M : Pop3.Messages()) Pending += Known.count(SubjectOf(M)) ? 0 : 1;
    }
    const bool AtPop3Command = Round % 2 == 0 || Pending == 0;
    // Commands of one session: USER, PASS, STAT, UIDL, LIST, then RETR and DELE per message, QUIT.
    const std::size_t Base = Pop3.Commands().size();
    const std::size_t KillAt = Base + 1 + Rng() % (5 + 2 * Pop3.MessageCount() + 1);
    pid_t Pid = -1;
    std::mutex PidLock;
    if (AtPop3Command) {
      Pop3.SetCommandHook([&](const std::string&, std::size_t Count) {
        std::lock_guard<std::mutex> G(PidLock);
        if (Count == KillAt && Pid > 0) ::kill(Pid, SIGKILL);
      });
    }
    const std::size_t Accepted = Smtp.MessageCount();
    // Drawn before the scan starts: once it runs, the mailbox may already be empty.
    const std::size_t After = AtPop3Command ? 0 : 1 + Rng() % Pending;
    {
      std::lock_guard<std::mutex> G(PidLock);
      Pid = StartScan();
    }
    ASSERT_GT(Pid, 0);
    if (!AtPop3Command) {
      if (Smtp.WaitMessages(Accepted + After, 20s)) ::kill(Pid, SIGKILL);
    }
    const bool Finished = Reap(Pid);
    Pop3.SetCommandHook(nullptr);
    if (!Finished) ++Killed;
    ASSERT_TRUE(Pop3.WaitSessionsEnded(++Sessions, 20s));

    std::set<std::string> Seen, OnServer;
    for (const auto& M : Pop3.Messages()) OnServer.insert(SubjectOf(M));
    Seen = OnServer;
    const auto Got = Smtp.Messages();
    for (const auto& M : Got) Seen.insert(SubjectOf(M.Data));
    EXPECT_EQ(Seen, Expected) << "a message was lost";

    // Accepted in this run, still on the server and unknown to the ledger: the next
    // scan delivers it again.
    const auto Known = InLedger();
    int Cut = 0;
    for (std::size_t I = Accepted; I < Got.size(); ++I) {
      const std::string S = SubjectOf(Got[I].Data);
      if (OnServer.count(S) && !Known.count(S)) ++Cut;
    }
    EXPECT_LE(Cut, Finished ? 0 : 1) << "more than the one message in flight went unrecorded";
    Windows += Cut;
  }
  EXPECT_GT(Killed, 0);

  // An undisturbed run moves what is left; everything has then arrived at least once.
  const pid_t Last = StartScan();
  ASSERT_GT(Last, 0);
  EXPECT_TRUE(Reap(Last)) << testkit::ReadFile(ErrFile());
  EXPECT_EQ(Pop3.MessageCount(), 0u);
  const std::map<std::string, int> Delivered = ArrivalsBySubject(Smtp);
  std::set<std::string> Arrived;
  int Twice = 0;
  for (const auto& [Subject, Times] : Delivered) {
    Arrived.insert(Subject);
    Twice += Times - 1;
  }
  EXPECT_EQ(Arrived, Expected);
  EXPECT_EQ(Twice, Windows) << "a message arrived twice without a kill between its acceptance and its record";
  std::printf("[ KillTest %s ] %d runs killed, %d acceptance/ledger windows hit, %d messages delivered twice\n",
              GetParam() == TTransport::Tls              ? "POP3S + STARTTLS"
              : GetParam() == TTransport::PlainPipelined ? "plain, pipelined"
                                                         : "plain",
              Killed,
              Windows, Twice);
  RecordProperty("KillsWindowsHit", Windows);
}

// Killed while several sessions are open: four mailboxes, read at once by the run's
// default sessions, the run killed after the internal server accepted a chosen number
// of messages. After each kill nothing is lost, and each open session left at most one
// acceptance without its ledger record; in the end every message arrived once, plus
// once per such window.
using KillSideBySideTest = KillFixture;

TEST_F(KillSideBySideTest, KilledWithSessionsOpenNeverLosesAMessage) {
  constexpr int Mailboxes = 4;
  std::vector<std::unique_ptr<testkit::Pop3TestServer>> Servers;
  std::vector<TAccount> Accounts;
  for (int M = 0; M < Mailboxes; ++M) {
    Servers.push_back(std::make_unique<testkit::Pop3TestServer>("box" + std::to_string(M), "secret"));
    Accounts.push_back(AccountOn(*Servers.back(), "Box " + std::to_string(M)));
  }
  std::set<std::string> Expected;
  std::vector<int> Added(Mailboxes, 0);
  // Message n of mailbox m has the subject "m<m>-<n>" and the server's id "uid-<n>".
  auto AddMessages = [&](int M, int Count) {
    for (int N = 0; N < Count; ++N) {
      const std::string Subject = "m" + std::to_string(M) + "-" + std::to_string(++Added[static_cast<std::size_t>(M)]);
      std::string Body = SimpleMessage("a@remote.org", Subject, DateAgo(60));
      Expected.insert(Subject);
      Servers[static_cast<std::size_t>(M)]->AddMessage(std::move(Body));
    }
  };
  for (int M = 0; M < Mailboxes; ++M) AddMessages(M, 10);
  Configure(Accounts);

  // The subjects mailbox M's ledger holds (account ids follow the accounts' order from 1).
  auto InLedger = [&](int M) {
    return LedgerSubjects(DataDir + TDeliveryLedger::FileName(M + 1), "m" + std::to_string(M) + "-");
  };
  auto MailboxOf = [](const std::string& Subject) { return std::stoi(Subject.substr(1, Subject.find('-') - 1)); };

  std::mt19937 Rng(20261217);
  int Killed = 0, Windows = 0, MostAtOnce = 0;
  for (int Round = 0; Round < 12; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    std::size_t Pending = 0;
    for (int M = 0; M < Mailboxes; ++M) {
      auto& Server = *Servers[static_cast<std::size_t>(M)];
      if (Server.MessageCount() == 0) AddMessages(M, 6);
      const auto Known = InLedger(M);
      for (const auto& Message : Server.Messages()) Pending += Known.count(SubjectOf(Message)) ? 0 : 1;
    }
    const std::size_t Accepted = Smtp.MessageCount();
    const std::size_t After = Pending ? 1 + Rng() % Pending : 0;
    const pid_t Pid = StartScan();
    ASSERT_GT(Pid, 0);
    if (After && Smtp.WaitMessages(Accepted + After, 20s)) ::kill(Pid, SIGKILL);
    const bool Finished = Reap(Pid);
    if (!Finished) ++Killed;
    for (auto& Server : Servers) ASSERT_TRUE(Server->WaitIdle(20s));

    std::set<std::string> Seen, OnServer;
    for (auto& Server : Servers)
      for (const auto& Message : Server->Messages()) OnServer.insert(SubjectOf(Message));
    Seen = OnServer;
    const auto Got = Smtp.Messages();
    for (const auto& Message : Got) Seen.insert(SubjectOf(Message.Data));
    EXPECT_EQ(Seen, Expected) << "a message was lost";

    // Accepted in this run, still on its server and unknown to its ledger: at most one
    // per mailbox session.
    std::vector<int> Cut(Mailboxes, 0);
    std::vector<std::set<std::string>> Known;
    for (int M = 0; M < Mailboxes; ++M) Known.push_back(InLedger(M));
    for (std::size_t I = Accepted; I < Got.size(); ++I) {
      const std::string S = SubjectOf(Got[I].Data);
      const int M = MailboxOf(S);
      if (OnServer.count(S) && !Known[static_cast<std::size_t>(M)].count(S)) ++Cut[static_cast<std::size_t>(M)];
    }
    int CutNow = 0;
    for (int M = 0; M < Mailboxes; ++M) {
      EXPECT_LE(Cut[static_cast<std::size_t>(M)], Finished ? 0 : 1) << "mailbox " << M;
      CutNow += Cut[static_cast<std::size_t>(M)];
    }
    Windows += CutNow;
    MostAtOnce = std::max(MostAtOnce, CutNow);
  }
  EXPECT_GT(Killed, 0);

  const pid_t Last = StartScan();
  ASSERT_GT(Last, 0);
  EXPECT_TRUE(Reap(Last)) << testkit::ReadFile(ErrFile());
  std::set<std::string> Arrived;
  int Twice = 0;
  for (const auto& [Subject, Times] : ArrivalsBySubject(Smtp)) {
    Arrived.insert(Subject);
    Twice += Times - 1;
  }
  for (auto& Server : Servers) EXPECT_EQ(Server->MessageCount(), 0u);
  EXPECT_EQ(Arrived, Expected);
  EXPECT_EQ(Twice, Windows) << "a message arrived twice without a kill between its acceptance and its record";
  std::printf("[ KillTest %d sessions at once ] %d runs killed, %d windows hit (at most %d in one kill), "
              "%d messages delivered twice\n",
              Mailboxes, Killed, Windows, MostAtOnce, Twice);
}

INSTANTIATE_TEST_SUITE_P(Transports, KillTest,
                         ::testing::Values(TTransport::Plain, TTransport::Tls, TTransport::PlainPipelined),
                         [](const ::testing::TestParamInfo<TTransport>& Info) {
                           return Info.param == TTransport::Tls              ? "Pop3sAndStartTls"
                                  : Info.param == TTransport::PlainPipelined ? "PlainPipelined"
                                                                             : "Plain";
                         });

}  // namespace

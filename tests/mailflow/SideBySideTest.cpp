// Sessions side by side: a run reads several mailboxes at once, at most
// SessionsPerServer on one server and Sessions in all, and every message still arrives
// once; two accounts naming one mailbox read it once; accounts another scan holds are
// skipped and the run ends; against Dovecot as against the test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/scan/AccountFiles.h"
#include "engine/scan/DeliveryLedger.h"
#include "mailflow/EndToEndFixture.h"
#include "platform/FileLock.h"
#include "support/Dovecot.h"
#include "support/Pop3TestServer.h"

namespace {

using namespace e2e;

// How many POP3 sessions are open at once, over many test servers: a session opens at
// USER and ends at QUIT (or when its connection ends).
class TOpenSessions {
 public:
  void Watch(Pop3TestServer& Server) {
    Server.SetCommandHook([this](const std::string& Line, std::size_t) {
      if (Line.rfind("USER", 0) == 0) {
        const int Now = ++FOpen;
        int Seen = FMost.load();
        while (Now > Seen && !FMost.compare_exchange_weak(Seen, Now)) {
        }
      } else if (Line == "QUIT") {
        --FOpen;
      }
    });
  }
  int Most() const { return FMost.load(); }
  void Reset() {
    FOpen = 0;
    FMost = 0;
  }

 private:
  std::atomic<int> FOpen{0};
  std::atomic<int> FMost{0};
};

class SideBySideTest : public ScanFixture {
 protected:
  // Accounts on Count servers of their own, Messages each ("a<i>-<k>"); Host names
  // the server for each account (two spellings of loopback count as two servers).
  void Populate(int Count, int Messages, const std::function<std::string(int)>& Host) {
    std::vector<TAccount> Accounts;
    for (int I = 0; I < Count; ++I) {
      // A user of its own: one host and one user are one mailbox, whatever the port.
      Servers.push_back(std::make_unique<Pop3TestServer>("user" + std::to_string(I), "secret"));
      Pop3TestServer& S = *Servers.back();
      S.SetPipelining(I % 2 == 0);
      for (int K = 1; K <= Messages; ++K)
        S.AddMessage(SimpleMessage("u@remote.org", "a" + std::to_string(I) + "-" + std::to_string(K)));
      Open.Watch(S);
      TAccount A;
      A.Name = "Account " + std::to_string(I);
      A.Host = Host(I);
      A.Port = S.Port();
      A.User = S.User();
      A.Password = S.Password();
      A.Pop3Domain = A.SmtpDomain = "remote.org";
      Accounts.push_back(A);
    }
    Configure(Accounts);
  }
  std::size_t Left() const {
    std::size_t N = 0;
    for (const auto& S : Servers) N += S->MessageCount();
    return N;
  }

  std::vector<std::unique_ptr<Pop3TestServer>> Servers;
  TOpenSessions Open;
};

TEST_F(SideBySideTest, ManyAccountsAreReadAtOnceWithinTheBoundsAndEachMessageArrivesOnce) {
  struct TCase {
    const char* Name;
    int Sessions;
    bool TwoServers;  // half the accounts by "localhost", half by "127.0.0.1"
    int Most;         // the bound on sessions open at once
  };
  const TCase Cases[] = {
      {"16, one server: at most 8 on it", 16, false, TThreadScanMailBoxes::SessionsPerServer},
      {"16, two servers: up to 16 in all", 16, true, TThreadScanMailBoxes::DefaultSessions},
      {"three at a time", 3, true, 3},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Servers.clear();
    Open.Reset();
    Populate(24, 3, [&](int I) { return C.TwoServers && I % 2 ? "localhost" : "127.0.0.1"; });
    Sessions = C.Sessions;
    const std::size_t Before = Smtp.MessageCount();
    const auto R = Scan();
    EXPECT_EQ(R.Failure, "");
    EXPECT_EQ(R.FailedAccounts, 0) << JournalText();
    EXPECT_EQ(R.AccountsChecked, 24);
    EXPECT_EQ(R.NewMessages, 72);
    EXPECT_EQ(LastScan(R.Log), (Lines{"Scan Done. Results: New Messages: 72 Accounts checked: 24"}));
    for (const auto& S : Servers) EXPECT_TRUE(S->WaitIdle(10s));
    EXPECT_EQ(Left(), 0u);
    const auto Times = ArrivalsBySubject(Smtp, Before);
    EXPECT_EQ(Times.size(), 72u);
    for (const auto& [Subject, N] : Times) EXPECT_EQ(N, 1) << Subject;
    EXPECT_GT(Open.Most(), 1) << "no two sessions were ever open at once";
    EXPECT_LE(Open.Most(), C.Most);
  }
}

// Two accounts that name one mailbox (the host in another case): read once, with a
// warning; in keep mode the second account's own ledger would otherwise deliver
// everything again.
TEST_F(SideBySideTest, TwoAccountsForOneMailboxReadItOnce) {
  for (const int K : {4, 1}) {
    SCOPED_TRACE("sessions " + std::to_string(K));
    for (const int Id : {1, 2}) std::filesystem::remove(DataDir + TDeliveryLedger::FileName(Id));
    Pop3TestServer Server;
    Server.SetMessages({SimpleMessage("u@remote.org", "one"), SimpleMessage("u@remote.org", "two")});
    TAccount A = AccountOn(Server, "First"), B = AccountOn(Server, "Second");
    A.KeepMessages = B.KeepMessages = true;
    B.Host = "127.0.0.1";
    A.Host = "127.0.0.1";
    Configure({A, B});
    Sessions = K;
    const std::size_t Before = Smtp.MessageCount();
    for (int Scans = 0; Scans < 2; ++Scans) {
      const auto R = Scan();
      EXPECT_EQ(R.FailedAccounts, 0);
      EXPECT_EQ(R.SkippedAccounts, 0);
    }
    EXPECT_EQ(Smtp.MessageCount() - Before, 2u);
    EXPECT_NE(JournalText().find("Second: skipped: it names the same mailbox"), std::string::npos) << JournalText();
  }
}

// An internal server that takes one connection at a time and turns the first three away
// at the greeting (421): the sessions queue for it, a refused session leaves its message
// in hand and the rest on its POP3 server, no account fails, and the next scan brings
// what waited, each message once.
TEST_F(SideBySideTest, AnInternalServerTurningSessionsAwayFailsNoAccountAndLosesNothing) {
  Populate(6, 2, [](int) { return std::string("127.0.0.1"); });
  Smtp.Script("GREETING", SmtpAction::Reply("421 4.7.0 Too many connections, try again later"), "", 3);
  Sessions = 6;
  auto R = Scan();
  EXPECT_EQ(R.Failure, "");
  EXPECT_EQ(R.FailedAccounts, 0) << JournalText();
  for (const auto& S : Servers) EXPECT_TRUE(S->WaitIdle(10s));
  EXPECT_EQ(Smtp.MessageCount() + Left(), 12u);
  EXPECT_GE(Left(), 3u);
  EXPECT_TRUE(std::any_of(R.Log.begin(), R.Log.end(), [](const std::string& Line) {
    return Line.find("deferred, the internal mail server is busy") != std::string::npos;
  }));
  R = Scan();
  EXPECT_EQ(R.Failure, "");
  EXPECT_EQ(R.FailedAccounts, 0) << JournalText();
  for (const auto& S : Servers) EXPECT_TRUE(S->WaitIdle(10s));
  EXPECT_EQ(Left(), 0u);
  const auto Times = ArrivalsBySubject(Smtp);
  EXPECT_EQ(Times.size(), 12u);
  for (const auto& [Subject, N] : Times) EXPECT_EQ(N, 1) << Subject;
}

// Every mailbox locked by another scan: the run skips them all and ends.
TEST_F(SideBySideTest, AccountsAnotherScanHoldsAreAllSkippedAndTheRunEnds) {
  Populate(6, 1, [](int) { return std::string("127.0.0.1"); });
  std::vector<std::unique_ptr<platform::TFileLock>> Held;
  for (const auto& S : Servers)
    Held.push_back(std::make_unique<platform::TFileLock>(DataDir + MailboxLockFileName("127.0.0.1", S->User())));
  Sessions = 4;
  const auto R = Scan();
  EXPECT_EQ(R.AccountsChecked, 6);
  EXPECT_EQ(R.SkippedAccounts, 6);
  EXPECT_EQ(R.FailedAccounts, 0);
  EXPECT_EQ(R.NewMessages, 0);
  EXPECT_EQ(Smtp.MessageCount(), 0u);
}

// Against Dovecot: three mailboxes read at once, each message once.
TEST_F(SideBySideTest, DovecotMailboxesReadAtOnceDeliverEachMessageOnce) {
  TORVANE_REQUIRE_DOVECOT();
  std::vector<std::unique_ptr<testkit::Dovecot>> Boxes;
  std::vector<TAccount> Accounts;
  for (int I = 0; I < 3; ++I) {
    Boxes.push_back(std::make_unique<testkit::Dovecot>("user" + std::to_string(I), "pw" + std::to_string(I)));
    for (int K = 1; K <= 5; ++K)
      Boxes.back()->AddMessage(
          testkit::Dovecot::Stored(SimpleMessage("u@remote.org", "d" + std::to_string(I) + "-" + std::to_string(K))));
    TAccount A;
    A.Name = "Dovecot " + std::to_string(I);
    A.Host = Boxes.back()->Host();
    A.Port = Boxes.back()->Port();
    A.User = Boxes.back()->User();
    A.Password = Boxes.back()->Password();
    A.Pop3Domain = A.SmtpDomain = "remote.org";
    Accounts.push_back(A);
  }
  Configure(Accounts);
  Sessions = TThreadScanMailBoxes::DefaultSessions;
  const auto R = Scan();
  EXPECT_EQ(R.FailedAccounts, 0) << JournalText();
  EXPECT_EQ(R.NewMessages, 15);
  for (const auto& B : Boxes) EXPECT_TRUE(B->WaitMessageCount(0, 10s));
  const auto Times = ArrivalsBySubject(Smtp);
  EXPECT_EQ(Times.size(), 15u);
  for (const auto& [Subject, N] : Times) EXPECT_EQ(N, 1) << Subject;
}

}  // namespace

// Shared ground for the end-to-end mail-flow tests: a private machine root, a data
// directory written with the configuration tables' own code, a loopback SMTP server as
// the internal mail server, one real scan run (TThreadScanMailBoxes) at a time, and the
// activity log read back as its messages; MailboxFixture adds one loopback POP3 mailbox.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/scan/ThreadScanMailBoxes.h"
#include "engine/base/Timeouts.h"
#include "engine/message/ConnectorMark.h"
#include "engine/message/MailMessage.h"
#include "engine/scan/InstallationKey.h"
#include "platform/Base64.h"
#include "support/ConfigFiles.h"
#include "support/Pop3TestServer.h"
#include "support/SmtpTestServer.h"
#include "support/TempRoot.h"

namespace e2e {

using namespace std::chrono_literals;

using testkit::Pop3Action;
using testkit::Pop3TestServer;
using testkit::SmtpAction;
using testkit::TAccount;
using Lines = std::vector<std::string>;

inline constexpr long long Hour = 3600;
inline constexpr long long Day = 24 * Hour;

struct TScanResult {
  int NewMessages = 0;
  int AccountsChecked = 0;
  int FailedAccounts = 0;
  int SkippedAccounts = 0;
  std::string Failure;
  std::vector<TThreadScanMailBoxes::TAccountFailure> AccountFailures;
  std::vector<std::string> Log;  // messages of the activity log, oldest first
};

// The messages of an activity log (the text after the TAB of each line).
inline std::vector<std::string> LogMessages(const std::string& Content) {
  std::vector<std::string> Out;
  std::size_t Pos = 0;
  while (Pos < Content.size()) {
    std::size_t End = Content.find("\r\n", Pos);
    if (End == std::string::npos) End = Content.size();
    const std::string Line = Content.substr(Pos, End - Pos);
    const auto Tab = Line.find('\t');
    Out.push_back(Tab == std::string::npos ? Line : Line.substr(Tab + 1));
    Pos = End + 2;
  }
  return Out;
}

// An RFC 5322 date Seconds ago (negative: in the future), in local time.
inline std::string DateAgo(long long Seconds) {
  const std::time_t T = std::time(nullptr) - static_cast<std::time_t>(Seconds);
  std::tm Local{};
  localtime_r(&T, &Local);
  char Buf[64];
  std::strftime(Buf, sizeof Buf, "%a, %d %b %Y %H:%M:%S %z", &Local);
  return Buf;
}

// A small message; Date is left out when DateText is empty.
inline std::string SimpleMessage(const std::string& To, const std::string& Subject,
                                 const std::string& DateText = DateAgo(60), const std::string& Extra = "") {
  std::string M = "From: Sender <sender@remote.org>\r\nTo: " + To + "\r\nSubject: " + Subject + "\r\n";
  if (!DateText.empty()) M += "Date: " + DateText + "\r\n";
  M += Extra;
  M += "Message-ID: <" + Subject + "@remote.org>\r\n\r\nBody of " + Subject + "\r\n";
  return M;
}

// The installation key the scan fixtures' data directory holds, fixed like their
// machine identity, so that what a scan delivers can be told in advance.
inline const std::string FixtureKeyBytes = "fixture installation key 32 byte";
inline std::string KeyFileText(const std::string& Bytes) {
  return "Torvane installation key 1\n" + platform::Base64Encode(Bytes) + "\n";
}

// Raw loaded as the POP3 client loads it.
inline void LoadInto(TMailMessage& Message, const std::string& Raw) {
  Message.BeginLoad();
  Message.Append(Raw);
  Message.EndLoad();
}

// What the internal server receives for a message the POP3 server held as Raw, when
// resolution changed no header list: CR LF line ends, the connector line and the mark
// under Key (the fixture's unless given) after the last header field.
inline std::string Delivered(const std::string& Raw, const std::string& KeyBytes = FixtureKeyBytes) {
  std::string N;
  for (std::size_t I = 0; I < Raw.size(); ++I) {
    if (Raw[I] == '\n' && (I == 0 || Raw[I - 1] != '\r')) N += '\r';
    N += Raw[I];
  }
  if (!N.empty() && N.back() != '\n') N += "\r\n";
  const auto Blank = N.find("\r\n\r\n");
  const std::size_t At = Blank == std::string::npos ? N.size() : Blank + 2;
  TMailMessage Message;
  LoadInto(Message, N);
  return N.substr(0, At) + "X-POP3-Connector: Torvane V1.0\r\n" + MarkLine(Message, TMarkKey(KeyBytes)) + "\r\n" +
         N.substr(At);
}

// The subject of a message (the key by which tests tell which arrived).
inline std::string SubjectOf(const std::string& Message) {
  const auto At = Message.find("Subject: ");
  return Message.substr(At + 9, Message.find("\r\n", At) - At - 9);
}

// How many times each subject reached the internal server, from its From-th message on.
inline std::map<std::string, int> ArrivalsBySubject(const testkit::SmtpTestServer& Smtp, std::size_t From = 0) {
  std::map<std::string, int> Times;
  const auto Got = Smtp.Messages();
  for (std::size_t I = From; I < Got.size(); ++I) ++Times[SubjectOf(Got[I].Data)];
  return Times;
}

class ScanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Root.WriteFile("etc/machine-id", "0d9c3a5e7f1b4c2a8e6d4f0a1b2c3d4e\n");
    Root.WriteFile("etc/torvane/online", "1\n");
    DataDir = Root.DataDir();
    PutFixtureKey();
  }

  // The fixture's installation key into the data directory (again, after something hid
  // the first one).
  void PutFixtureKey() const {
    std::ofstream(DataDir + InstallationKeyFileName, std::ios::binary) << KeyFileText(FixtureKeyBytes);
  }

  // Writes the three table files: the accounts in this order, the internal server.
  void Configure(const std::vector<TAccount>& Accounts, const std::string& SmtpHost = "127.0.0.1",
                 int SmtpPort = -1) {
    testkit::WriteConfiguration(DataDir, Accounts, SmtpHost, SmtpPort < 0 ? Smtp.Port() : SmtpPort);
  }

  // An account that logs into Server.
  static TAccount AccountOn(const testkit::Pop3TestServer& Server, const std::string& Name = "Account") {
    TAccount A;
    A.Name = Name;
    A.Port = Server.Port();
    A.User = Server.User();
    A.Password = Server.Password();
    // The mailbox's domain is the local one: its recipients arrive as they stand.
    A.Pop3Domain = A.SmtpDomain = "remote.org";
    return A;
  }

  // One scan run, kept by the test and joined; the log as it stands afterwards.
  TScanResult Scan(TThreadScanMailBoxes::TProgressHook Progress = {}) {
    auto Run = TThreadScanMailBoxes::CreateSuspended();
    Run->DataDir = DataDir;
    Run->Sessions = Sessions;
    Run->OnProgress = std::move(Progress);
    Run->OnTrace = [this](std::string_view Line) { Trace.emplace_back(Line); };
    Run->Start();
    Run->WaitFor();
    TScanResult R;
    R.NewMessages = Run->NewMessages();
    R.AccountsChecked = Run->AccountsChecked();
    R.FailedAccounts = Run->FailedAccounts();
    R.SkippedAccounts = Run->SkippedAccounts();
    R.Failure = Run->Failure();
    R.AccountFailures = Run->AccountFailures();
    R.Log = LogMessages(testkit::ReadFile(DataDir + "TVN.log"));
    return R;
  }

  // The system journal of the machine root as it stands (the scans' reasons).
  std::string JournalText() const { return testkit::ReadFile(Root.Path("var/log/torvane/eventlog")); }

  // Log lines of the last scan only (after the previous summary line).
  static std::vector<std::string> LastScan(const std::vector<std::string>& Log) {
    std::size_t From = 0;
    for (std::size_t I = 0; I + 1 < Log.size(); ++I)
      if (Log[I].rfind("Scan Done.", 0) == 0) From = I + 1;
    return std::vector<std::string>(Log.begin() + static_cast<long>(From), Log.end());
  }

  // Lines that start with Prefix.
  static long CountOf(const std::vector<std::string>& Lines, const std::string& Prefix) {
    long N = 0;
    for (const auto& L : Lines) N += L.rfind(Prefix, 0) == 0 ? 1 : 0;
    return N;
  }

  testkit::TempRoot Root;
  testkit::SmtpTestServer Smtp;
  std::vector<std::string> Trace;  // the conversations of every scan so far (OnTrace)
  std::string DataDir;
  // Sessions side by side (TThreadScanMailBoxes::Sessions): 1, accounts one after
  // another in stored order, unless a test sets another.
  int Sessions = 1;
  std::optional<timeouts::TScopedRunTimeouts> Limits{std::in_place, timeouts::Uniform(20s)};
};

// A scan fixture with one loopback POP3 mailbox, Pop3 (AccountOn(Pop3) logs into it).
class MailboxFixture : public ScanFixture {
 protected:
  // A scan, and then the mailbox server done with it: the client sends QUIT without
  // waiting for the answer, so the server may still be reading it when the run ends.
  TScanResult Scan(TThreadScanMailBoxes::TProgressHook Progress = {}) {
    TScanResult R = ScanFixture::Scan(std::move(Progress));
    EXPECT_TRUE(Pop3.WaitIdle(10s)) << "the POP3 test server is still in a session";
    return R;
  }

  Pop3TestServer Pop3;
};

}  // namespace e2e

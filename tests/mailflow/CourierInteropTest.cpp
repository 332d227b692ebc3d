// Interop with Courier's POP3 server on private loopback ports. Courier drops whatever
// a client pipelines behind PASS before the answer, and serves a message stored with
// CR LF line ends with CR CR LF line ends: the scans here sign in, list and retrieve
// pipelined (plain, STLS and POP3S), deliver each message once and leave the mailbox
// empty, and a CR LF message arrives with its header block and body apart.
//
// Every wait of the scan is cut to 5 s: a client that waits for an answer Courier will
// never send fails the test in seconds, with the conversation in the failure message.
#include <gtest/gtest.h>

#include <algorithm>

#include "mailflow/EndToEndFixture.h"
#include "support/Courier.h"
#include "support/TestPki.h"

namespace {

using namespace e2e;
using testkit::Maildir;

testkit::TestPki& Pki() {
  static testkit::TestPki P;
  return P;
}

class CourierInteropTest : public ScanFixture {
 protected:
  void SetUp() override {
    TORVANE_REQUIRE_COURIER();
    ScanFixture::SetUp();
    Limits.reset();
    Limits.emplace(timeouts::Uniform(5s));
  }
  void Start(const testkit::Courier::TTls* Tls = nullptr) {
    Server = std::make_unique<testkit::Courier>("mailuser", "pop-secret", Tls);
  }
  // Security: 0 plain, 1 STLS, 2 POP3S.
  TAccount Account(int Security = 0) const {
    TAccount A;
    A.Name = "Courier";
    A.Host = Server->Host();
    A.Port = Security == 2 ? Server->TlsPort() : Server->Port();
    A.User = Server->User();
    A.Password = Server->Password();
    A.Pop3Domain = A.SmtpDomain = "remote.org";
    A.Extra = {{"Pop3Security", std::to_string(Security)}, {"Pop3CAFile", Pki().CaFile()}};
    return A;
  }
  // What to show when a scan went wrong: the conversation as the client saw it, and
  // Courier's side.
  std::string Wire() const {
    std::string W = "\n--- the scan's trace\n";
    for (const auto& Line : Trace) W += Line + "\n";
    return W + Server->Log();
  }
  // Each of Messages (as the server stores them, added in this order) arrived once, as
  // Delivered() makes it, from the internal server's From-th message on, and the mailbox
  // is empty. false, after a failure, when the scan failed (there is nothing to wait for).
  bool DeliveredEachOnce(const std::vector<std::string>& Messages, const TScanResult& R, std::size_t From = 0) {
    const Lines Done{"Scan Done. Results: New Messages: " + std::to_string(Messages.size()) + " Accounts checked: 1"};
    if (LastScan(R.Log) != Done) {
      ADD_FAILURE() << "the scan logged " << ::testing::PrintToString(LastScan(R.Log)) << Wire();
      return false;
    }
    EXPECT_TRUE(Server->WaitMessageCount(0, 5s)) << Server->MessageCount() << " left" << Wire();
    const auto All = Smtp.Messages();
    EXPECT_EQ(All.size(), From + Messages.size()) << Wire();
    for (std::size_t I = 0; I < Messages.size() && From + I < All.size(); ++I) {
      SCOPED_TRACE(I);
      const auto& Got = All[From + I];
      EXPECT_EQ(Got.Data, Delivered(Messages[Messages.size() - 1 - I]));  // highest number first
      EXPECT_EQ(Got.RcptTo, std::vector<std::string>{"ann@remote.org"});
    }
    return true;
  }
  // A RETR line right after another in the trace went out before the first one's answer.
  bool RetrievalPipelined() const {
    for (std::size_t I = 1; I < Trace.size(); ++I)
      if (Trace[I - 1].find("C: RETR ") != std::string::npos && Trace[I].find("C: RETR ") != std::string::npos)
        return true;
    return false;
  }

  std::unique_ptr<testkit::Courier> Server;
};

std::vector<std::string> SampleMessages(const std::string& Tag) {
  return {
      SimpleMessage("ann@remote.org", Tag + "-first"),
      "From: x@remote.org\r\nTo: ann@remote.org\r\nSubject: " + Tag + "-dots\r\n\r\n.\r\n..\r\n.leading\r\n" +
          std::string(3000, 'w') + "\r\n",
      SimpleMessage("ann@remote.org", Tag + "-third", "", "Received: from a\r\n\tby b\r\n"),
      SimpleMessage("ann@remote.org", Tag + "-fourth"),
  };
}

TEST_F(CourierInteropTest, PipelinedScanDeliversEachMessageOnceAndEmptiesTheMailbox) {
  Start();
  const auto Messages = SampleMessages("plain");
  for (const auto& M : Messages) Server->AddMessage(Maildir::Stored(M));
  Configure({Account()});
  if (!DeliveredEachOnce(Messages, Scan())) return;
  EXPECT_TRUE(RetrievalPipelined()) << "no RETR went out ahead" << Wire();
  EXPECT_NE(Server->Log().find("INFO: LOGIN, user=mailuser"), std::string::npos) << Wire();

  // A second scan finds the mailbox empty and delivers nothing again.
  const auto Again = Scan();
  EXPECT_EQ(LastScan(Again.Log), (Lines{"Scan Done. Results: New Messages: 0 Accounts checked: 1"})) << Wire();
  EXPECT_EQ(Smtp.MessageCount(), Messages.size());
}

// STLS on the POP3 port and implicit TLS on the POP3S port (couriertls in front), with a
// certificate from the test CA: the same pipelined scan, and the sign-in only inside TLS.
TEST_F(CourierInteropTest, StlsAndPop3sScansDeliverEachMessageOnce) {
  const auto Cert = Pki().Issue();
  const testkit::Courier::TTls Tls{Cert.CertFile, Cert.KeyFile};
  Start(&Tls);
  for (const int Security : {1, 2}) {
    SCOPED_TRACE(Security);
    Trace.clear();
    const std::size_t From = Smtp.MessageCount();
    const auto Messages = SampleMessages("tls-" + std::to_string(Security));
    for (const auto& M : Messages) Server->AddMessage(Maildir::Stored(M));
    Configure({Account(Security)});
    if (!DeliveredEachOnce(Messages, Scan(), From)) return;
    EXPECT_TRUE(RetrievalPipelined()) << "no RETR went out ahead" << Wire();
    // STLS is asked for before anything else but CAPA; POP3S needs none.
    const auto Stls = std::find_if(Trace.begin(), Trace.end(),
                                   [](const std::string& L) { return L.find("C: STLS") != std::string::npos; });
    const auto User = std::find_if(Trace.begin(), Trace.end(),
                                   [](const std::string& L) { return L.find("C: USER ") != std::string::npos; });
    ASSERT_NE(User, Trace.end()) << Wire();
    EXPECT_EQ(Stls < User, Security == 1) << Wire();
  }
  // Courier logs the end of a session signed in after STLS with "stls=1".
  EXPECT_NE(Server->Log().find("stls=1"), std::string::npos) << Server->Log();
}

// Courier adds a CR to each LF of a stored message, so one kept with CR LF line ends is
// served with CR CR LF. It must arrive as it was stored: the header block ends at the
// blank line, the connector line stands inside it, and the body keeps every line.
TEST_F(CourierInteropTest, MessageStoredWithCrLfArrivesWithHeaderAndBodyApart) {
  Start();
  const std::string Head = "From: Sender <sender@remote.org>\r\nTo: ann@remote.org\r\nSubject: stored-crlf\r\n"
                           "Message-ID: <crlf@remote.org>\r\n";
  const std::string Body = "first line\r\n\r\n.dot line\r\n..\r\nlast line\r\n";
  const std::string Lf = SimpleMessage("ann@remote.org", "stored-lf");
  Server->AddMessage(Head + "\r\n" + Body);  // raw bytes, as a Windows tool might store them
  Server->AddMessage(Maildir::Stored(Lf));
  Configure({Account()});
  const auto R = Scan();
  ASSERT_EQ(LastScan(R.Log), (Lines{"Scan Done. Results: New Messages: 2 Accounts checked: 1"})) << Wire();
  EXPECT_TRUE(Server->WaitMessageCount(0, 5s)) << Wire();
  const auto Got = Smtp.Messages();
  ASSERT_EQ(Got.size(), 2u) << Wire();
  const auto& Crlf = Got[1];  // fetched from the highest number down
  EXPECT_EQ(Crlf.Header().rfind(Head + "X-POP3-Connector: Torvane V1.0\r\nX-Torvane-Mark: ", 0), 0u) << Crlf.Header() << Wire();
  EXPECT_EQ(Crlf.Data, Delivered(Head + "\r\n" + Body));
  EXPECT_EQ(Crlf.Body(), Body);
  EXPECT_EQ(Crlf.Data.find('\r' + std::string("\r")), std::string::npos) << "a stray CR arrived";
  EXPECT_EQ(Got[0].Data, Delivered(Lf));
}

}  // namespace

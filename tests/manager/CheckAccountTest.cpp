// "Check Account" in the account dialog: it signs in with the dialog's values (TLS
// included) against a real Dovecot, counts the messages and changes nothing on the
// server or in the tables; a refused password and a certificate from an unknown CA
// are told in the journal's words. It runs off the GUI thread (the program goes on
// meanwhile), is bounded by the POP3 time limits and can be cancelled.

#include <QComboBox>
#include <QMessageBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "ManagerFixture.h"
#include "ManagerSuites.h"
#include "config/DataModInOut.h"
#include "config/TableSchemas.h"
#include "engine/base/Timeouts.h"
#include "manager/AccountCheck.h"
#include "manager/FormAccountDetails.h"
#include "manager/FormEditAccounts.h"
#include "manager/ManagerProgram.h"
#include "manager/SecureConnectionBox.h"
#include "manager/SignInBox.h"
#include "platform/UniqueFd.h"
#include "support/Dovecot.h"
#include "support/Loopback.h"
#include "support/Pop3TestServer.h"
#include "engine/net/Net.h"
#include "support/TempRoot.h"
#include "support/TestPki.h"

using namespace mgrtest;

namespace {

struct TMailboxValues {
  QString Server, Port, User, Password;
  int Security;
  QString CAFile;
};

// Types the values into the account dialog as a user would.
void Enter(TfrmAccountDetails& D, const TMailboxValues& V) {
  Type(D.edAccountName, "Office");
  QComboBox& Security = *D.gbSecure->cbSecurity;
  Security.setCurrentIndex(Security.findData(V.Security));
  Type(D.edPop3Server, V.Server);
  Type(D.edPop3Port, V.Port);
  Type(D.edUserName, V.User);
  Type(D.edPassword, V.Password);
  Type(D.gbSecure->edCAFile, V.CAFile);
}

// Clicks "Check Account" and waits for its line to settle on a result.
QString Check(TfrmAccountDetails& D) {
  D.gbSignIn->butCheck->click();
  if (!WaitFor([&] { return !D.Checking(); }, 60000)) return "still running";
  return D.gbSignIn->labResult->text();
}

}  // namespace

class TCheckAccountTest : public QObject {
  Q_OBJECT

 private slots:
  void checksAgainstDovecot() {
    if (const std::string Why = testkit::Dovecot::Unavailable(); !Why.empty())
      QSKIP(qPrintable(QString::fromStdString("Dovecot interop skipped: " + Why)));
    testkit::TestPki Pki;
    const testkit::TTestCert Cert = Pki.Issue();
    const testkit::Dovecot::TTls Tls{Cert.CertFile, Cert.KeyFile};
    testkit::Dovecot Server("ann", "right-secret", &Tls);
    Server.AddMessage("Subject: one\n\nfirst\n");
    Server.AddMessage("Subject: two\n\nsecond\n");
    const std::vector<std::string> Before = Server.Messages();

    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmAccountDetails& D = *Program->frmAccountDetails;
    TModalAnswers Answers;
    const QString Host = QString::fromStdString(Server.Host());
    const QString Pop3s = QString::number(Server.TlsPort()), Stls = QString::number(Server.Port());
    const QString Ca = QString::fromStdString(Pki.CaFile());
    const QString Peer = "Error while connecting to Office: POP3 server " + Host + ":";
    struct TCase {
      const char* Name;
      TMailboxValues Values;
      QString Shown;  // the whole line, or its start when it ends in "*"
    };
    const TCase Cases[] = {
        {"right password, TLS", {Host, Pop3s, "ann", "right-secret", 2, Ca}, "Signed in: 2 messages waiting"},
        {"right password, STLS", {Host, Stls, "ann", "right-secret", 1, Ca}, "Signed in: 2 messages waiting"},
        {"wrong password", {Host, Pop3s, "ann", "wrong-secret", 2, Ca}, Peer + Pop3s + ": *"},
        {"unknown CA", {Host, Pop3s, "ann", "right-secret", 2, ""},
         Peer + Pop3s + ": certificate for " + Host +
             " not trusted (unknown CA): set \"CA File\" or \"Certificate\" on the Secure Connection page (the "
             "server's SHA-256 is *"},
    };
    QStringList Shown;
    Answers.Then([&](QWidget&) {
      // The waits below run the event loop: Cancel is queued only after them (also
      // when a check fails and the answer returns early).
      const TClickOnLeave Leave(D.butCancel);
      for (const TCase& C : Cases) {
        Enter(D, C.Values);
        Shown << Check(D);
        QVERIFY2(D.gbSignIn->butCheck->text() == "Check Account", C.Name);
      }
    });
    Program->frmEditAccounts->butAdd->click();
    QVERIFY(Answers.AllAnswered());
    QCOMPARE(Shown.size(), 4);
    for (int I = 0; I < 4; ++I) {
      const QString& Want = Cases[I].Shown;
      if (Want.endsWith('*'))
        QVERIFY2(Shown[I].startsWith(Want.chopped(1)) && Shown[I].size() > Want.size(), qPrintable(Shown[I]));
      else
        QCOMPARE(Shown[I], Want);
    }
    // The refused password names Dovecot's reply; no secret is shown.
    QVERIFY2(Shown[2].contains("-ERR"), qPrintable(Shown[2]));
    for (const QString& Line : Shown) QVERIFY(!Line.contains("secret"));
    // Nothing changed on the server (no DELE, no RETR: still both, unread) nor in the tables.
    QVERIFY(Server.WaitMessageCount(2, std::chrono::seconds(5)));
    QCOMPARE(Server.Messages(), Before);
    QCOMPARE(Program->DmInOut->dbAccounts.RecordCount(), 0);
    QCOMPARE(TBackgroundTask::Unfinished(), 0);
  }

  // Against a server that never answers: the program goes on while the check waits,
  // Cancel stops it at once (its late end shows nothing), and a check left alone ends
  // at the POP3 greeting limit with the reason.
  void cancelAndTimeLimit() {
    const timeouts::TScopedRunTimeouts Short(timeouts::Uniform(std::chrono::seconds(2)));
    // A POP3 port that takes connections and never greets.
    std::uint16_t SilentPort = 0;
    const platform::TUniqueFd Silent = testkit::ListenOnLoopback("silent POP3 server", SilentPort, 8);
    TManagerMachine Machine;
    auto Program = StartProgram();
    TfrmAccountDetails& D = *Program->frmAccountDetails;
    TModalAnswers Answers;
    QString Progress, AfterCancel, AfterLimit;
    bool TimerRan = false;
    Answers.Then([&](QWidget&) {
      const TClickOnLeave Leave(D.butCancel);
      Enter(D, {"127.0.0.1", QString::number(SilentPort), "ann", "pw", 0, ""});
      D.gbSignIn->butCheck->click();
      Progress = D.gbSignIn->labResult->text();
      QVERIFY(D.Checking());
      QCOMPARE(D.gbSignIn->butCheck->text(), QString("Cancel"));
      QTimer::singleShot(10, [&] { TimerRan = true; });
      QVERIFY(WaitFor([&] { return TimerRan; }, 5000));
      QVERIFY(D.Checking());
      D.gbSignIn->butCheck->click();  // "Cancel"
      QVERIFY(!D.Checking());
      AfterCancel = D.gbSignIn->labResult->text();
      // The forgotten check's thread ends at its limit; what it found is dropped.
      QVERIFY(WaitFor([] { return TBackgroundTask::Unfinished() == 0; }, 30000));
      QCoreApplication::processEvents();
      QCOMPARE(D.gbSignIn->labResult->text(), AfterCancel);
      AfterLimit = Check(D);
    });
    Program->frmEditAccounts->butAdd->click();
    QVERIFY(Answers.AllAnswered());
    QCOMPARE(Progress, "Signing in to ann at 127.0.0.1:" + QString::number(SilentPort) + "...");
    QCOMPARE(AfterCancel, QString("Check cancelled."));
    QVERIFY2(AfterLimit.startsWith("Error while connecting to Office: POP3 server 127.0.0.1:" +
                                   QString::number(SilentPort) + ": "),
             qPrintable(AfterLimit));
    // Silent, not slow: the words say that nothing came, from where (once), and for how long.
    QVERIFY2(AfterLimit.contains("No answer within "), qPrintable(AfterLimit));
    QCOMPARE(AfterLimit.count("127.0.0.1:" + QString::number(SilentPort)), 1);
    QVERIFY2(!AfterLimit.contains("slower than"), qPrintable(AfterLimit));
  }

  // "Add" from the address alone: the settings of a provider Torvane knows come from its
  // table, the check runs at once, a certificate from an unknown CA is offered for trust
  // by its fingerprint, and choosing no security asks first. The provider's host is a
  // loopback test server (a stand-in resolver); nothing leaves the machine.
  void addFindsTheSettingsAndChecksAtOnce() {
    TManagerMachine Machine;
    testkit::TestPki Pki;
    testkit::TestPki::TIssue Issue;
    Issue.Names = {"pop.mail.yahoo.com"};
    const testkit::TTestCert Cert = Pki.Issue(Issue);  // the system store does not know the test CA
    testkit::Pop3TestServer Server("ann@yahoo.com", "app-password");
    Server.EnableTls(testkit::Pop3TestServer::TTls::Implicit, Cert.CertFile, Cert.KeyFile);
    Server.SetMessages({"Subject: one\r\n\r\nbody\r\n"});
    const TScopedResolver Names([&](const std::string& Host, std::uint16_t Port) {
      if (Host != "pop.mail.yahoo.com" || Port != 995) throw ENetError("Cannot resolve " + Host + ": not in this test");
      return std::vector<TNetAddress>{NetAddress("127.0.0.1", Server.Port())};
    });
    auto Program = StartProgram();
    TfrmAccountDetails& D = *Program->frmAccountDetails;
    TModalAnswers Answers;
    QString Found, Refused, Trusted, Fingerprint, AskedNoSecurity;
    bool TrustOffered = false;
    int SecurityAfterNo = -1;
    Answers.Then([&](QWidget&) {
      // The user's actions: the address, the password, Find Settings (then OK below).
      QVERIFY(D.edEmailAddress->hasFocus() || D.pnlAddress->isVisible());
      Type(D.edEmailAddress, "ann@yahoo.com");
      Type(D.edPassword, "app-password");
      Shoot(D, "1 address typed");
      D.butFindSettings->click();
      QVERIFY(WaitFor([&] { return !D.Finding() && !D.Checking() && !D.gbSignIn->labResult->text().isEmpty(); }, 60000));
      Shoot(D, "2 found, certificate refused");
      Found = D.labFound->text();
      Refused = D.gbSignIn->labResult->text();
      TrustOffered = D.gbSignIn->butTrustCert->isVisible() && D.gbSignIn->butTrustCert->hasFocus();
      if (TrustOffered) {
        D.gbSignIn->butTrustCert->click();
        Fingerprint = D.gbSecure->edCertSHA256->text();
        QVERIFY(WaitFor([&] { return !D.Checking(); }, 60000));
        Trusted = D.gbSignIn->labResult->text();
        Shoot(D, "3 certificate trusted, signed in");
        D.tabPages->setCurrentIndex(1);
        Shoot(D, "4 the fingerprint on the Secure Connection page");
        D.tabPages->setCurrentIndex(0);
      }
      // Choosing no security (as a user does) asks, naming the risk; "No" keeps TLS.
      Later([&] {
        QComboBox& Box = *D.gbSecure->cbSecurity;
        Box.setCurrentIndex(Box.findData(0));
        emit Box.activated(Box.findData(0));
        SecurityAfterNo = Box.currentData().toInt();
        D.butOK->click();
      });
    });
    Answers.Then([&](QWidget& Box) {
      AskedNoSecurity = dynamic_cast<QMessageBox&>(Box).text();
      Later([&Box] { dynamic_cast<QMessageBox&>(Box).button(QMessageBox::No)->click(); });
    });
    Program->frmEditAccounts->butAdd->click();
    QVERIFY(Answers.AllAnswered());

    QVERIFY2(Found.startsWith("Found pop.mail.yahoo.com:995, TLS, in Torvane's table of providers (Yahoo)."),
             qPrintable(Found));
    // The reason is told once, on the Sign-in page; the address line says the outcome.
    QVERIFY2(Found.endsWith(" The check failed; the Sign-in page below says why."), qPrintable(Found));
    QVERIFY2(Refused.contains("not trusted (unknown CA): set \"CA File\" or \"Certificate\" on the Secure Connection "
                              "page (the server's SHA-256 is "),
             qPrintable(Refused));
    QVERIFY2(TrustOffered, qPrintable(Found + " / " + Refused));
    QString Colons;
    for (int I = 0; I < static_cast<int>(Cert.Sha256.size()); I += 2)
      Colons += (I ? ":" : "") + QString::fromStdString(Cert.Sha256.substr(I, 2)).toUpper();
    QCOMPARE(Fingerprint, Colons);
    QVERIFY2(Refused.contains(Colons), qPrintable(Refused));
    QCOMPARE(Trusted, QString("Signed in: 1 messages waiting"));
    QVERIFY2(AskedNoSecurity.contains("can read the password"), qPrintable(AskedNoSecurity));
    QCOMPARE(SecurityAfterNo, 2);

    TMemTable& A = Program->DmInOut->dbAccounts;
    QCOMPARE(A.RecordCount(), 1);
    QCOMPARE(Text(A, "AccountName"), QString("ann@yahoo.com"));
    QCOMPARE(Text(A, "Pop3Server"), QString("pop.mail.yahoo.com"));
    QCOMPARE(Field(A, "Pop3Port"), 995);
    QCOMPARE(Field(A, "Pop3Security"), 2);
    QCOMPARE(Text(A, "Pop3UserName"), QString("ann@yahoo.com"));
    QCOMPARE(Text(A, "Pop3DomainName"), QString("yahoo.com"));
    QCOMPARE(Text(A, "Pop3CertSHA256"), Colons);
    QCOMPARE(Server.MessageCount(), 1u);  // checked, nothing taken
  }
};

std::unique_ptr<QObject> MakeCheckAccountTest() { return std::make_unique<TCheckAccountTest>(); }

#include "CheckAccountTest.moc"

// "Check Account" in the account dialog: it signs in with the dialog's values (TLS
// included) against a real Dovecot, counts the messages and changes nothing on the
// server or in the tables; a refused password and a certificate from an unknown CA
// are told in the journal's words. It runs off the GUI thread (the program goes on
// meanwhile), is bounded by the POP3 time limits and can be cancelled.

#include <QComboBox>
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
         Peer + Pop3s + ": certificate for " + Host + " not trusted (unknown CA): set Pop3CAFile or Pop3CertSHA256"},
    };
    QStringList Shown;
    Answers.Then([&](QWidget&) {
      // The waits below run the event loop: Cancel is queued only after them (also
      // when a check fails and the answer returns early).
      struct TLeave {
        TfrmAccountDetails& D;
        ~TLeave() { Later([&D = D] { D.butCancel->click(); }); }
      } Leave{D};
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
      struct TLeave {
        TfrmAccountDetails& D;
        ~TLeave() { Later([&D = D] { D.butCancel->click(); }); }
      } Leave{D};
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
    QVERIFY2(AfterLimit.contains("timed out", Qt::CaseInsensitive) || AfterLimit.contains("time limit"),
             qPrintable(AfterLimit));
  }
};

std::unique_ptr<QObject> MakeCheckAccountTest() { return std::make_unique<TCheckAccountTest>(); }

#include "CheckAccountTest.moc"

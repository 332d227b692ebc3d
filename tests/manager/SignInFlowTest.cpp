// "Sign In…" in the account dialog: the first OAuth2 sign-in, made by the engine's own
// code against the loopback provider of the OAuth2 tests and a private Dovecot that
// checks the tokens. The browser flow (the test plays the browser: a fake URL handler
// takes the address the manager opens, and the test visits the redirect), the device
// code flow (code, copy, link), Cancel, and a provider's refusal with its reason. Each
// success ends with the proof sign-in and the refresh token stored as torvane-config
// stores it; an account not yet saved is saved first.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <thread>

#include "ManagerFixture.h"
#include "ManagerSuites.h"
#include "config/DataModInOut.h"
#include "config/TableSchemas.h"
#include "engine/oauth/OAuthTokenStore.h"
#include "engine/oauth/UrlFormEncoding.h"
#include "manager/BackgroundTask.h"
#include "manager/FormAccountDetails.h"
#include "manager/FormEditAccounts.h"
#include "manager/FormMain.h"
#include "manager/FormSignIn.h"
#include "manager/ManagerProgram.h"
#include "manager/SecureConnectionBox.h"
#include "manager/SignInBox.h"
#include "oauth/FakeProvider.h"
#include "support/Dovecot.h"
#include "support/TempRoot.h"

using namespace mgrtest;

namespace {

// Stands in for the desktop's browser: takes the http addresses the manager opens.
class TFakeBrowser : public QObject {
  Q_OBJECT

 public:
  TFakeBrowser() { QDesktopServices::setUrlHandler("http", this, "Open"); }
  ~TFakeBrowser() override { QDesktopServices::unsetUrlHandler("http"); }
  std::vector<std::string> Opened;

 public slots:
  void Open(const QUrl& Url) { Opened.push_back(Url.toEncoded().toStdString()); }
};

// The query of an address, decoded.
std::map<std::string, std::string> QueryOf(const std::string& Address) {
  const std::size_t Q = Address.find('?');
  return Q == std::string::npos ? std::map<std::string, std::string>{} : ParseUrlForm(Address.substr(Q + 1));
}

// The sign-in window's state when it has come to an end.
struct TOutcome {
  QString Intro, Address, Code, Status;
  QString Page;  // the account dialog's sign-in line and button afterwards
};

}  // namespace

class TSignInFlowTest : public QObject {
  Q_OBJECT

  // The machine, the provider and (for the flows that reach the mailbox) Dovecot.
  struct TWorld {
    explicit TWorld(bool WithMailbox) {
      if (WithMailbox) {
        Server = std::make_unique<testkit::Dovecot>("ann", "unused",
                                                    testkit::Dovecot::TOAuth2{Provider.IntrospectionURL()});
        Server->AddMessage("From: a@b.c\nSubject: waiting\n\nbody\n");
      }
    }
    TManagerMachine Machine;
    oauthtest::FakeProvider Provider{"ann"};
    std::unique_ptr<testkit::Dovecot> Server;
    std::string Port() const { return Server ? std::to_string(Server->Port()) : "110"; }
    // An OAuth2 account saved before the program starts, with custom endpoints.
    void SaveAccount(bool Device) {
      TDmInOut Setup(Machine.DataDir);
      Setup.dbAccounts.Append();
      const std::pair<const char*, std::string> Values[] = {
          {"AccountName", "Cloud"},       {"Pop3Server", "127.0.0.1"},     {"Pop3Port", Port()},
          {"Pop3UserName", "ann"},        {"Pop3AuthMethod", "1"},         {"OAuthProvider", "0"},
          {"OAuthClientID", Provider.ClientID}, {"OAuthAuthURL", Provider.AuthURL()},
          {"OAuthTokenURL", Provider.TokenURL()}, {"OAuthDeviceURL", Device ? Provider.DeviceURL() : ""}};
      for (const auto& [Name, Value] : Values) Setup.dbAccounts.FieldByName(Name).SetAsString(Value);
      Setup.SaveTables();
    }
    std::string Stored(int AccountID) { return TOAuthTokenStore(Machine.DataDir, AccountID).ReadRefreshToken(); }
  };

  // Opens the account dialog (Add, or Edit on the saved account), lets Prepare type,
  // clicks "Sign In…" and hands the sign-in window to Drive; afterwards OK closes the
  // account dialog.
  static TOutcome SignIn(TManagerProgram& Program, bool Add, const std::function<void(TfrmAccountDetails&)>& Prepare,
                         const std::function<void(TfrmSignIn&)>& Drive) {
    TfrmAccountDetails& D = *Program.frmAccountDetails;
    TModalAnswers Answers;
    TOutcome Outcome;
    Answers.Then([&](QWidget&) {
      Prepare(D);
      Later([&] { D.gbSignIn->butSignIn->click(); });
    });
    Answers.Then([&](QWidget& Window) {
      auto& W = dynamic_cast<TfrmSignIn&>(Window);
      Drive(W);
      Shoot(W, "the sign-in window at its end");
      Outcome = {W.labIntro->text(), W.labAddress->text(), W.edCode->isVisible() ? W.edCode->text() : QString(),
                 W.labStatus->text(), QString()};
      Later([&W] { W.butCancel->click(); });
    });
    Answers.Then([&](QWidget&) {
      Later([&] {
        Outcome.Page = D.gbSignIn->labFirstSignIn->text().section('.', 0, 0) + " | " + D.gbSignIn->butSignIn->text();
        D.tabPages->setCurrentIndex(2);  // the Sign-in page
        Shoot(D, "the Sign-in page after the sign-in");
        D.butOK->click();
      });
    });
    (Add ? Program.frmEditAccounts->butAdd : Program.frmEditAccounts->butEdit)->click();
    if (!Answers.AllAnswered()) Outcome.Status = "not every window came: " + Answers.Seen.join(", ");
    return Outcome;
  }

  static bool Ended(TfrmSignIn& W) { return WaitFor([&] { return W.butCancel->text() == "Close"; }, 60000); }

 private slots:
  // A new account, typed in the dialog and not yet saved: "Sign In…" saves it, opens
  // the provider's address in the browser and takes the redirect; the token is stored
  // for the account's id and the mailbox is signed in to.
  void browserFlowSavesANewAccountFirst() {
    if (const std::string Why = testkit::Dovecot::Unavailable(); !Why.empty())
      QSKIP(qPrintable(QString::fromStdString("Dovecot interop skipped: " + Why)));
    TWorld World(true);
    TFakeBrowser Browser;
    auto Program = StartProgram();
    std::string Page;
    const TOutcome Outcome = SignIn(
        *Program, true,
        [&](TfrmAccountDetails& D) {
          Type(D.edAccountName, "Cloud");
          Type(D.edPop3Server, "127.0.0.1");
          Choose(D.gbSecure->cbSecurity, 0);  // the test's Dovecot listens in plain on loopback
          Type(D.edPop3Port, QString::fromStdString(World.Port()));
          Type(D.edUserName, "ann");
          Choose(D.gbSignIn->cbAuthMethod, Pop3AuthOAuth2);
          Type(D.gbSignIn->edClientID, QString::fromStdString(World.Provider.ClientID));
          Type(D.gbSignIn->edAuthURL, QString::fromStdString(World.Provider.AuthURL()));
          Type(D.gbSignIn->edTokenURL, QString::fromStdString(World.Provider.TokenURL()));
        },
        [&](TfrmSignIn& W) {
          QVERIFY(WaitFor([&] { return !Browser.Opened.empty(); }));
          // The browser signs in at the provider, which sends it to the redirect.
          auto Query = QueryOf(Browser.Opened.front());
          const std::string Code = World.Provider.IssueCode(Query["code_challenge"], Query["redirect_uri"]);
          std::thread Visit([&, Query]() mutable {
            Page = oauthtest::BrowserGet(Query["redirect_uri"] + "?state=" + UrlFormEncode(Query["state"]) + "&code=" + Code);
          });
          const bool Done = Ended(W);
          Visit.join();
          QVERIFY(Done);
          QVERIFY(!W.pbWaiting->isVisible());
        });
    QCOMPARE(Browser.Opened.size(), std::size_t{1});
    QVERIFY2(Browser.Opened.front().rfind(World.Provider.AuthURL() + "?", 0) == 0, Browser.Opened.front().c_str());
    QCOMPARE(QueryOf(Browser.Opened.front())["code_challenge_method"], std::string("S256"));
    QVERIFY(Outcome.Address.contains(QString::fromStdString(World.Provider.AuthURL()).toHtmlEscaped()));
    QCOMPARE(Outcome.Status, QString("Signed in to the provider; the refresh token is stored.\n"
                                     "Signed in to the mailbox of ann at 127.0.0.1: 1 message(s) waiting."));
    QVERIFY(Page.find("200 OK") != std::string::npos);
    // The dialog knows the account is signed in now.
    QCOMPARE(Outcome.Page, QString("Signed in as ann | &Sign In Again"));
    // The browser's last page sends the user back to the program that asked.
    QVERIFY2(Page.find("return to Torvane Manager.") != std::string::npos, Page.c_str());
    QVERIFY2(Page.find("terminal") == std::string::npos, Page.c_str());
    // Saved first: the account is in the files under its id, and so is its token.
    TDmInOut Saved(World.Machine.DataDir);
    QCOMPARE(Saved.dbAccounts.RecordCount(), 1);
    const int Id = Saved.dbAccounts.FieldByName("AccountID").AsInteger();
    QCOMPARE(Id, 2);
    QCOMPARE(World.Stored(Id), World.Provider.RefreshToken());
    QVERIFY(World.Server->WaitMessageCount(1, std::chrono::seconds(5)));
    for (const std::string& Token : World.Provider.AccessTokens()) QVERIFY(!Outcome.Status.contains(QString::fromStdString(Token)));
  }

  // The device code: the code to enter (selectable, "Copy") and the address as a link;
  // the provider grants after one "pending" poll.
  void deviceFlowShowsTheCode() {
    if (const std::string Why = testkit::Dovecot::Unavailable(); !Why.empty())
      QSKIP(qPrintable(QString::fromStdString("Dovecot interop skipped: " + Why)));
    TWorld World(true);
    World.SaveAccount(true);
    World.Provider.SetPendingPolls(1);
    TFakeBrowser Browser;
    auto Program = StartProgram();
    QString Copied, CodeWhileWaiting;
    const TOutcome Outcome = SignIn(
        *Program, false, [](TfrmAccountDetails&) {},
        [&](TfrmSignIn& W) {
          QVERIFY(WaitFor([&] { return W.edCode->isVisible() && !W.edCode->text().isEmpty(); }));
          CodeWhileWaiting = W.edCode->text();
          QVERIFY(W.edCode->isReadOnly());
          QVERIFY(W.pbWaiting->isVisible());
          QCOMPARE(W.butCancel->text(), QString("Cancel"));
          Shoot(W, "the device code, waiting");
          W.butCopy->click();
          Copied = QApplication::clipboard()->text();
          QVERIFY(Ended(W));
        });
    QCOMPARE(CodeWhileWaiting, QString("WDJB-MJHT"));
    QCOMPARE(Copied, QString("WDJB-MJHT"));
    QVERIFY(Outcome.Address.contains(QString::fromStdString("href=\"" + World.Provider.Http.Url("/device") + "\"")));
    QVERIFY(Browser.Opened.empty());
    QCOMPARE(Outcome.Status, QString("Signed in to the provider; the refresh token is stored.\n"
                                     "Signed in to the mailbox of ann at 127.0.0.1: 1 message(s) waiting."));
    QCOMPARE(World.Stored(2), World.Provider.RefreshToken());
    QCOMPARE(World.Provider.Http.RequestCount("/token"), std::size_t{2});
  }

  // While the provider waits for the user, a scan started by the timer runs and its
  // completion is handled. Cancel then: the window goes at once, the wait ends (no
  // thread stays behind), nothing is stored.
  void cancelStopsTheWait() {
    TWorld World(false);
    World.SaveAccount(true);
    World.Provider.SetPendingPolls(1000000);
    auto Program = StartProgram();
    bool Closed = false;
    SignIn(*Program, false, [](TfrmAccountDetails&) {},
           [&](TfrmSignIn& W) {
             QVERIFY(WaitFor([&] { return W.edCode->isVisible(); }));
             QVERIFY(W.Running());
             TfrmMain& Main = *Program->frmMain;
             Main.StartScan(false);
             QVERIFY(Main.Busy());
             QVERIFY(WaitFor([&] { return !Main.Busy(); }, 60000));
             QCOMPARE(Main.labAccountsTested->text(), QString("Accounts: 1"));
             QVERIFY(W.Running());
             W.butCancel->click();
             Closed = !W.isVisible() && !W.Running();
           });
    QVERIFY(Closed);
    QVERIFY(WaitFor([] { return TBackgroundTask::Unfinished() == 0; }, 10000));
    QCOMPARE(World.Stored(2), std::string());
  }

  // The provider refuses (the user declined): the reason is shown, nothing is stored.
  void providerRefusalIsShown() {
    TWorld World(false);
    World.SaveAccount(false);
    TFakeBrowser Browser;
    auto Program = StartProgram();
    const TOutcome Outcome = SignIn(*Program, false, [](TfrmAccountDetails&) {},
                                    [&](TfrmSignIn& W) {
                                      QVERIFY(WaitFor([&] { return !Browser.Opened.empty(); }));
                                      auto Query = QueryOf(Browser.Opened.front());
                                      std::thread Visit([Query]() mutable {
                                        oauthtest::BrowserGet(Query["redirect_uri"] + "?state=" +
                                                              UrlFormEncode(Query["state"]) +
                                                              "&error=access_denied&error_description=The+user+declined");
                                      });
                                      const bool Done = Ended(W);
                                      Visit.join();
                                      QVERIFY(Done);
                                    });
    QCOMPARE(Outcome.Status, QString("The provider refused the sign-in: access_denied: The user declined"));
    QCOMPARE(World.Stored(2), std::string());
  }
};

std::unique_ptr<QObject> MakeSignInFlowTest() { return std::make_unique<TSignInFlowTest>(); }

#include "SignInFlowTest.moc"

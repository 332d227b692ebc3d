// The account dialog's sign-in controls: each OAuth2 column bound and kept through a
// save; what is enabled for each method and provider; the endpoint boxes show what a
// sign-in would use (the engine's own reading of the row is the measure); endpoints
// torvane-config would refuse never reach the row; Cancel leaves the row as it was.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "ManagerFixture.h"
#include "ManagerSuites.h"
#include "config/DataModInOut.h"
#include "config/TableSchemas.h"
#include "engine/oauth/OAuthSettings.h"
#include "manager/FormAccountDetails.h"
#include "manager/FormEditAccounts.h"
#include "manager/ManagerProgram.h"
#include "manager/SignInBox.h"
#include "support/TempRoot.h"

using namespace mgrtest;

namespace {

QString Q(const std::string& Text) { return QString::fromStdString(Text); }

// The endpoint boxes and the scope show what a sign-in on the row would use.
void CheckBoxesTellTheTruth(TSignInBox& Box, TMemTable& Accounts) {
  const TOAuthSettings S = OAuthSettingsOf(Accounts);
  QCOMPARE(Box.edAuthURL->text(), Q(S.AuthURL));
  QCOMPARE(Box.edTokenURL->text(), Q(S.TokenURL));
  QCOMPARE(Box.edDeviceURL->text(), Q(S.DeviceURL));
  QCOMPARE(Box.edScope->text().isEmpty() ? Box.edScope->placeholderText() : Box.edScope->text(), Q(S.Scope));
}

const char* const OAuthColumns[] = {"Pop3AuthMethod", "OAuthProvider", "OAuthClientID", "OAuthClientSecret",
                                    "OAuthTenant",    "OAuthScope",    "OAuthAuthURL",  "OAuthTokenURL",
                                    "OAuthDeviceURL", "Pop3Password"};

// Chooses and types Values (in the order of OAuthColumns, the password left out)
// into the account dialog.
void Enter(TfrmAccountDetails& D, const QStringList& Values) {
  TSignInBox& B = *D.gbSignIn;
  Choose(B.cbAuthMethod, Values[0].toInt());
  Choose(B.cbProvider, Values[1].toInt());
  QLineEdit* const Boxes[] = {B.edClientID, B.edClientSecret, B.edTenant, B.edScope,
                              B.edAuthURL,  B.edTokenURL,     B.edDeviceURL};
  for (int I = 0; I < 7; ++I)
    if (Boxes[I]->isEnabled() && !Boxes[I]->isReadOnly()) Type(Boxes[I], Values[I + 2]);
}

// An account saved to the machine's tables as torvane-config would, before the program starts.
void SaveAccount(const TManagerMachine& Machine, std::initializer_list<std::pair<const char*, const char*>> Values) {
  TDmInOut Setup(Machine.DataDir);
  Setup.dbAccounts.Append();
  for (const auto& [Name, Value] : Values) Setup.dbAccounts.FieldByName(Name).SetAsString(Value);
  Setup.SaveTables();
}

// A machine with the given account saved (none when empty), the program started on
// it, and the account dialog's parts at hand.
struct TAccountDialog {
  explicit TAccountDialog(std::initializer_list<std::pair<const char*, const char*>> Account = {})
      : Saved(Account.size() == 0 || (SaveAccount(Machine, Account), true)) {}
  TManagerMachine Machine;
  bool Saved;  // before the program starts
  std::unique_ptr<TManagerProgram> Program = StartProgram();
  TfrmAccountDetails& D = *Program->frmAccountDetails;
  TSignInBox& B = *D.gbSignIn;
  TMemTable& Accounts = Program->DmInOut->dbAccounts;
  TModalAnswers Answers;
};

QStringList Row(TMemTable& Accounts) {
  QStringList Values;
  for (const char* Name : OAuthColumns) Values << Text(Accounts, Name);
  return Values;
}

}  // namespace

class TSignInTest : public QObject {
  Q_OBJECT

 private slots:
  // Every column typed or chosen in the dialog is in the row, in the files after a
  // save, and shown again by the next program; the secret stays sealed in the file.
  void everyColumnSurvivesSaveAndLoad() {
    TManagerMachine Machine;
    // In the order of OAuthColumns; for Microsoft the endpoint boxes show presets and
    // take no typing.
    const QStringList Microsoft = {"1", "2", "ms-client", "ms-secret", "contoso.example",
                                   "https://outlook.office.com/POP.AccessAsUser.All", "", "", "", ""};
    const QStringList Own = {"1", "0", "own-client", "", "", "mail offline", "https://id.example/authorize",
                             "https://id.example/token", "http://127.0.0.1:8080/device", ""};
    {
      auto Program = StartProgram();
      TfrmAccountDetails& D = *Program->frmAccountDetails;
      TModalAnswers Answers;
      for (const QStringList* Values : {&Microsoft, &Own})
        Answers.Then([&D, Values](QWidget&) {
          Later([&D] { D.butOK->click(); });
          Enter(D, *Values);
        });
      Program->frmEditAccounts->butAdd->click();
      Program->frmEditAccounts->butAdd->click();
      QVERIFY(Answers.AllAnswered());
      Program->DmInOut->SaveTables();
    }
    const std::string File = testkit::ReadFile(Machine.DataDir + AccountsFileName);
    QVERIFY(File.find("ms-secret") == std::string::npos);

    TDmInOut Saved(Machine.DataDir);
    Saved.dbAccounts.First();
    QCOMPARE(Row(Saved.dbAccounts), Microsoft);
    Saved.dbAccounts.Next();
    QCOMPARE(Row(Saved.dbAccounts), Own);

    // The next program shows them again.
    auto Program = StartProgram();
    TfrmAccountDetails& D = *Program->frmAccountDetails;
    TSignInBox& B = *D.gbSignIn;
    TMemTable& Accounts = Program->DmInOut->dbAccounts;
    TModalAnswers Answers;
    QStringList Shown;
    auto Show = [&](QWidget&) {
      Later([&] { D.butCancel->click(); });
      Shown << B.cbAuthMethod->currentText() << B.cbProvider->currentText() << B.edClientID->text()
            << B.edTenant->text() << B.edScope->text() << B.labFirstSignIn->text();
      QCOMPARE(B.edClientSecret->echoMode(), QLineEdit::Password);
      QVERIFY(!B.edClientSecret->displayText().contains("secret"));
      CheckBoxesTellTheTruth(B, Accounts);
    };
    Answers.Then(Show);
    Answers.Then(Show);
    Accounts.First();
    Program->frmEditAccounts->butEdit->click();
    Accounts.Next();
    Program->frmEditAccounts->butEdit->click();
    QVERIFY(Answers.AllAnswered());
    const QString FirstSignIn =
        "Sign in the first time with \u201cSign In\u2026\u201d (the account is saved first), or in a terminal: "
        "torvane-config oauth ";
    QCOMPARE(Shown, QStringList({"OAuth2", "Microsoft", "ms-client", "contoso.example",
                                 "https://outlook.office.com/POP.AccessAsUser.All",
                                 FirstSignIn + "2", "OAuth2", "Custom endpoints",
                                 "own-client", "", "mail offline",
                                 FirstSignIn + "3"}));
  }

  // What can be changed follows the method and the provider; for Google and Microsoft
  // the endpoints are the presets (Microsoft's follow the tenant) and stay out of the row.
  void controlsFollowMethodAndProvider() {
    TAccountDialog T;
    struct TCase {
      int Method;
      int Provider;
      const char* Tenant;
      bool Password, OAuth, Tenant_, ReadOnly;
    };
    const TCase Cases[] = {
        {Pop3AuthPassword, OAuthProviderCustom, "", true, false, false, false},
        {Pop3AuthOAuth2, OAuthProviderCustom, "", false, true, false, false},
        {Pop3AuthOAuth2, OAuthProviderGoogle, "", false, true, false, true},
        {Pop3AuthOAuth2, OAuthProviderMicrosoft, "", false, true, true, true},
        {Pop3AuthOAuth2, OAuthProviderMicrosoft, "contoso.example", false, true, true, true},
        {Pop3AuthPassword, OAuthProviderMicrosoft, "contoso.example", true, false, false, true},
    };
    T.Answers.Then([&](QWidget&) {
      Later([&] { T.D.butOK->click(); });
      // Defaults of a new account: password, custom endpoints, all OAuth2 controls off.
      QCOMPARE(T.B.cbAuthMethod->currentData().toInt(), Pop3AuthPassword);
      QCOMPARE(T.B.cbProvider->currentData().toInt(), OAuthProviderCustom);
      QVERIFY(T.D.edPassword->isEnabled());
      QVERIFY(!T.B.edClientID->isEnabled());
      Type(T.B.edClientID, "id");  // disabled: nothing typed
      QCOMPARE(Text(T.Accounts, "OAuthClientID"), QString());
      // A sign-in needs a client id: the engine's reading of the row is the measure below.
      Choose(T.B.cbAuthMethod, Pop3AuthOAuth2);
      Type(T.B.edClientID, "client");
      for (const TCase& C : Cases) {
        const QString Name = QString("method %1 provider %2 tenant '%3'").arg(C.Method).arg(C.Provider).arg(C.Tenant);
        Choose(T.B.cbAuthMethod, C.Method);
        Choose(T.B.cbProvider, C.Provider);
        if (T.B.edTenant->isEnabled()) Type(T.B.edTenant, C.Tenant);
        QVERIFY2(T.D.edPassword->isEnabled() == C.Password, qPrintable(Name));
        for (QWidget* W : std::initializer_list<QWidget*>{T.B.cbProvider, T.B.edClientID, T.B.edClientSecret, T.B.edScope,
                                                          T.B.edAuthURL, T.B.edTokenURL, T.B.edDeviceURL})
          QVERIFY2(W->isEnabled() == C.OAuth, qPrintable(Name));
        QVERIFY2(T.B.edTenant->isEnabled() == C.Tenant_, qPrintable(Name));
        for (QLineEdit* E : {T.B.edAuthURL, T.B.edTokenURL, T.B.edDeviceURL})
          QVERIFY2(E->isReadOnly() == C.ReadOnly, qPrintable(Name));
        QVERIFY2(T.B.butUsePresets->isHidden(), qPrintable(Name));
        CheckBoxesTellTheTruth(T.B, T.Accounts);
        // The presets are shown, never stored.
        for (const char* Column : {"OAuthAuthURL", "OAuthTokenURL", "OAuthDeviceURL", "OAuthScope"})
          QVERIFY2(Text(T.Accounts, Column).isEmpty(), qPrintable(Name));
      }
      // The tenant reaches Microsoft's endpoints; Google has no device endpoint.
      QCOMPARE(T.B.edTokenURL->text(), Q(MicrosoftEndpoint("contoso.example", "token")));
      Choose(T.B.cbAuthMethod, Pop3AuthOAuth2);
      Choose(T.B.cbProvider, OAuthProviderGoogle);
      QCOMPARE(T.B.edTokenURL->text(), Q(GoogleTokenURL));
      QCOMPARE(T.B.edDeviceURL->text(), QString());
      QVERIFY(!T.B.edDeviceURL->placeholderText().isEmpty());
    });
    T.Program->frmEditAccounts->butAdd->click();
    QVERIFY(T.Answers.AllAnswered());
    QCOMPARE(Field(T.Accounts, "OAuthProvider"), OAuthProviderGoogle);
    QCOMPARE(Text(T.Accounts, "OAuthTokenURL"), QString());
  }

  // A URL set on a Google or Microsoft account (torvane-config allows it) is what a
  // sign-in uses: the box shows it, with a note, until "Use Presets". Choosing another
  // provider drops the endpoints and scope of the one before.
  void endpointsSetOnTheAccountAreShown() {
    TAccountDialog T({{"AccountName", "Gmail"}, {"Pop3AuthMethod", "1"}, {"OAuthProvider", "1"},
                      {"OAuthClientID", "g-client"}, {"OAuthTokenURL", "https://token.example/"}});
    T.Answers.Then([&](QWidget&) {
      Later([&] { T.D.butOK->click(); });
      QCOMPARE(T.B.edTokenURL->text(), QString("https://token.example/"));
      QCOMPARE(T.B.edAuthURL->text(), Q(GoogleAuthURL));
      QCOMPARE(T.B.edAuthURL->toolTip(), Q(GoogleAuthURL));
      QVERIFY(T.B.edTokenURL->isReadOnly());
      QVERIFY(!T.B.labPresetNote->isHidden());
      CheckBoxesTellTheTruth(T.B, T.Accounts);
      T.B.butUsePresets->click();
      QCOMPARE(T.B.edTokenURL->text(), Q(GoogleTokenURL));
      QVERIFY(T.B.labPresetNote->isHidden());
      QCOMPARE(Text(T.Accounts, "OAuthTokenURL"), QString());
      CheckBoxesTellTheTruth(T.B, T.Accounts);
    });
    T.Program->frmEditAccounts->butEdit->click();
    QCOMPARE(Text(T.Accounts, "OAuthTokenURL"), QString());

    // Custom endpoints and a scope, then Google: they go, Google's presets apply.
    T.Answers.Then([&](QWidget&) {
      Later([&] { T.D.butOK->click(); });
      Choose(T.B.cbProvider, OAuthProviderCustom);
      QVERIFY(!T.B.edTokenURL->isReadOnly());
      QCOMPARE(T.B.edTokenURL->text(), QString());
      Type(T.B.edTokenURL, "https://own.example/token");
      Type(T.B.edScope, "own-scope");
      Choose(T.B.cbProvider, OAuthProviderGoogle);
      QCOMPARE(Text(T.Accounts, "OAuthScope"), QString());
      QCOMPARE(T.B.edScope->text(), QString());
      CheckBoxesTellTheTruth(T.B, T.Accounts);
    });
    T.Program->frmEditAccounts->butEdit->click();
    QVERIFY(T.Answers.AllAnswered());
    QCOMPARE(Text(T.Accounts, "OAuthTokenURL"), QString());
    QCOMPARE(Field(T.Accounts, "OAuthProvider"), OAuthProviderGoogle);
  }

  // An endpoint torvane-config refuses is never in the row: the box is marked, OK says
  // why and keeps the dialog open; a good one (https, or http on loopback) is kept.
  void refusedEndpointNeverReachesTheRow() {
    TAccountDialog T;
    T.Answers.Then([&](QWidget&) {
      Later([&] { T.D.butOK->click(); });
      Choose(T.B.cbAuthMethod, Pop3AuthOAuth2);
      Type(T.B.edClientID, "client");
      Type(T.B.edTokenURL, "http://id.example/token");
      QCOMPARE(T.B.edTokenURL->text(), QString("http://id.example/token"));
      QVERIFY(Text(T.Accounts, "OAuthTokenURL") != "http://id.example/token");
      QVERIFY(T.B.edTokenURL->toolTip().contains("https"));
    });
    T.Answers.ThenOk();  // the error box
    T.Answers.Then([&](QWidget& Modal) {
      Later([&] { T.D.butOK->click(); });
      Type(T.B.edTokenURL, "http://localhost:8080/token");
      // Still the account dialog, with the box to fix in focus.
      QCOMPARE(&Modal, static_cast<QWidget*>(&T.D));
      QCOMPARE(T.D.focusWidget(), static_cast<QWidget*>(T.B.edTokenURL));
      QVERIFY(T.B.edTokenURL->toolTip().isEmpty());
    });
    T.Program->frmEditAccounts->butAdd->click();
    QVERIFY(T.Answers.AllAnswered());
    QCOMPARE(T.Answers.Seen.size(), 3);
    QVERIFY(T.Answers.Seen[1].contains("The Token URL must be an https address"));
    QCOMPARE(T.Accounts.RecordCount(), 1);
    QCOMPARE(Text(T.Accounts, "OAuthTokenURL"), QString("http://localhost:8080/token"));
  }

  // Cancel after changing every sign-in control leaves the row as it was.
  void cancelChangesNothing() {
    TAccountDialog T({{"AccountName", "Office"}, {"Pop3Password", "pw"}, {"Pop3AuthMethod", "1"},
                      {"OAuthProvider", "0"}, {"OAuthClientID", "c"}, {"OAuthClientSecret", "s"},
                      {"OAuthScope", "sc"}, {"OAuthAuthURL", "https://a.example/"},
                      {"OAuthTokenURL", "https://t.example/"}, {"OAuthDeviceURL", "https://d.example/"}});
    const QStringList Before = Row(T.Accounts);
    T.Answers.Then([&](QWidget&) {
      Later([&] { T.D.butCancel->click(); });
      Type(T.B.edTokenURL, "https://changed.example/");
      Type(T.B.edClientSecret, "changed");
      Choose(T.B.cbProvider, OAuthProviderMicrosoft);
      Type(T.B.edTenant, "changed");
      Type(T.B.edClientID, "changed");
      Choose(T.B.cbAuthMethod, Pop3AuthPassword);
      Type(T.D.edPassword, "changed");
    });
    T.Program->frmEditAccounts->butEdit->click();
    QVERIFY(T.Answers.AllAnswered());
    QCOMPARE(T.Accounts.State(), TDataSetState::dsBrowse);
    QCOMPARE(Row(T.Accounts), Before);
  }
};

std::unique_ptr<QObject> MakeSignInTest() { return std::make_unique<TSignInTest>(); }

#include "SignInTest.moc"

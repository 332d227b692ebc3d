/*
 * Builds the account page's Sign-in group: password or OAuth2, the provider and its OAuth2
 * settings bound to the account table's columns, and the Sign In and Check buttons. UpdateState is
 * the one place that derives the controls' state from the current row. It enables the OAuth2
 * controls, fills empty endpoint boxes with the provider's presets, and tells from a token file
 * whether the account has signed in. A change of method, provider or tenant, and a press of Use
 * Presets, each end in UpdateState. All reads go through RowField, so a closed or empty table
 * yields defaults.
 */
#include "manager/SignInBox.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <system_error>

#include "config/MemTable.h"
#include "config/TableSchemas.h"
#include "engine/oauth/OAuthHttp.h"
#include "engine/oauth/OAuthSettings.h"
#include "engine/oauth/OAuthTokenStore.h"
#include "manager/ControlLabel.h"
#include "manager/ErrorBox.h"
#include "manager/TextFit.h"

namespace {

// The check torvane-config makes on an endpoint: https, or plain http on loopback. Its
// reason names the box by its label.
TValueCheck EndpointCheck(const QLineEdit& Edit, const char* FieldName) {
  // The check captures the edit by reference, so it may run only while the box exists. It reports
  // success as no value and a refusal as the exception's text.
  return [&Edit, FieldName](const std::string& Value) -> std::optional<std::string> {
    try {
      // The message names the box by the label the user sees beside it.
      CheckEndpointUrl(Value, ToUtf8(ControlLabel(Edit, ToQ(FieldName))).c_str());
      return std::nullopt;
    } catch (const EOAuthError& E) {
      return std::string(E.what());
    }
  };
}

}  // namespace

TSignInBox::TSignInBox(TMemTable& Table, QLineEdit& Password, TBindings& Bindings, QWidget* Parent)
    : QGroupBox(QStringLiteral("Sign-in"), Parent), FTable(Table), FPassword(Password) {
  cbAuthMethod = new QComboBox(this);
  cbAuthMethod->addItem(QStringLiteral("Password"), Pop3AuthPassword);
  cbAuthMethod->addItem(QStringLiteral("OAuth2"), Pop3AuthOAuth2);
  cbProvider = new QComboBox(this);
  cbProvider->addItem(QStringLiteral("Custom endpoints"), OAuthProviderCustom);
  cbProvider->addItem(QStringLiteral("Google"), OAuthProviderGoogle);
  cbProvider->addItem(QStringLiteral("Microsoft"), OAuthProviderMicrosoft);
  edClientID = new QLineEdit(this);
  edClientSecret = new QLineEdit(this);
  edClientSecret->setObjectName(QStringLiteral("edClientSecret"));
  edClientSecret->setPlaceholderText(QStringLiteral("only if the provider issued one"));
  FitPlaceholder(*edClientSecret);
  edTenant = new QLineEdit(this);
  edTenant->setPlaceholderText(QStringLiteral("common"));
  edScope = new QLineEdit(this);
  edAuthURL = new QLineEdit(this);
  edTokenURL = new QLineEdit(this);
  edDeviceURL = new QLineEdit(this);
  // Room for a provider's endpoint without scrolling.
  edAuthURL->setMinimumWidth(380);
  labPresetNote = new QLabel(QStringLiteral("Endpoints set on this account replace the provider's."), this);
  labPresetNote->setWordWrap(true);
  butUsePresets = new QPushButton(QStringLiteral("Use Presets"), this);
  labFirstSignIn = new QLabel(this);
  labFirstSignIn->setTextInteractionFlags(Qt::TextSelectableByMouse);
  labFirstSignIn->setWordWrap(true);

  butSignIn = new QPushButton(QStringLiteral("&Sign In\u2026"), this);
  butCheck = new QPushButton(QStringLiteral("Check Account"), this);
  labResult = new QLabel(this);
  labResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
  labResult->setWordWrap(true);
  butTrustCert = new QPushButton(QStringLiteral("Trust this certificate"), this);
  butTrustCert->hide();
  auto* Actions = new QHBoxLayout;
  Actions->addWidget(butSignIn);
  Actions->addWidget(butCheck);
  Actions->addWidget(butTrustCert);
  Actions->addStretch();

  auto* Note = new QHBoxLayout;
  Note->addWidget(labPresetNote, 1);
  Note->addWidget(butUsePresets);
  auto* Layout = new QFormLayout(this);
  // Rows as close as the account page's: with a long reason under the buttons (a refused
  // certificate and its fingerprint) the page must still fit a small screen at 125 %.
  Layout->setVerticalSpacing(4);
  Layout->addRow(QStringLiteral("Sign In With"), cbAuthMethod);
  Layout->addRow(QStringLiteral("Provider"), cbProvider);
  Layout->addRow(QStringLiteral("Client ID"), edClientID);
  Layout->addRow(QStringLiteral("Client Secret"), edClientSecret);
  Layout->addRow(QStringLiteral("Tenant"), edTenant);
  Layout->addRow(QStringLiteral("Scope"), edScope);
  Layout->addRow(QStringLiteral("Authorization URL"), edAuthURL);
  Layout->addRow(QStringLiteral("Token URL"), edTokenURL);
  Layout->addRow(QStringLiteral("Device URL"), edDeviceURL);
  Layout->addRow(Note);
  Layout->addRow(labFirstSignIn);
  Layout->addRow(Actions);
  Layout->addRow(labResult);

  Bindings.Add<TValueListBinding>(*cbAuthMethod, Table, "Pop3AuthMethod");
  Bindings.Add<TValueListBinding>(*cbProvider, Table, "OAuthProvider");
  Bindings.Add<TEditBinding>(*edClientID, Table, "OAuthClientID");
  Bindings.Add<TMaskEditBinding>(*edClientSecret, Table, OAuthClientSecretFieldName);
  Bindings.Add<TEditBinding>(*edTenant, Table, "OAuthTenant");
  // The scope binding is kept so a change of provider can reload the scope box after clearing its
  // column.
  FScopeBinding = &Bindings.Add<TEditBinding>(*edScope, Table, "OAuthScope");
  // Each endpoint box gets a checked binding of its own. The box, its binding and its column name
  // are kept together so UpdateState can reload and refill them.
  for (const auto& [Edit, Name] : {std::pair{edAuthURL, "OAuthAuthURL"}, std::pair{edTokenURL, "OAuthTokenURL"},
                                   std::pair{edDeviceURL, "OAuthDeviceURL"}})
    FEndpoints.push_back({Edit, &Bindings.Add<TCheckedEditBinding>(*Edit, Table, Name, EndpointCheck(*Edit, Name)), Name});

  QWidget::setTabOrder(cbAuthMethod, cbProvider);
  QWidget::setTabOrder(cbProvider, edClientID);
  QWidget::setTabOrder(edClientID, edClientSecret);
  QWidget::setTabOrder(edClientSecret, edTenant);
  QWidget::setTabOrder(edTenant, edScope);
  QWidget::setTabOrder(edScope, edAuthURL);
  QWidget::setTabOrder(edAuthURL, edTokenURL);
  QWidget::setTabOrder(edTokenURL, edDeviceURL);
  QWidget::setTabOrder(edDeviceURL, butUsePresets);
  QWidget::setTabOrder(butUsePresets, butSignIn);
  QWidget::setTabOrder(butSignIn, butCheck);

  // Connected after the bindings: the row already holds the new value.
  QObject::connect(cbAuthMethod, &QComboBox::currentIndexChanged, this, [this] { UpdateState(); });
  QObject::connect(cbProvider, &QComboBox::currentIndexChanged, this, [this] {
    // A new provider makes the old scope and endpoints meaningless, so they are cleared and the
    // new provider's presets show. The scope box is reloaded here because UpdateState reloads only
    // the endpoint boxes.
    ClearFields({"OAuthScope", "OAuthAuthURL", "OAuthTokenURL", "OAuthDeviceURL"});
    FScopeBinding->Load();
    UpdateState();
  });
  // Presets are looked up with the tenant, so each edit of the tenant recomputes them.
  QObject::connect(edTenant, &QLineEdit::textEdited, this, [this] { UpdateState(); });
  QObject::connect(butUsePresets, &QPushButton::clicked, this, [this] {
    // Clears only the endpoints set on the account and keeps the scope; UpdateState then fills the
    // empty boxes with the presets.
    ClearFields({"OAuthAuthURL", "OAuthTokenURL", "OAuthDeviceURL"});
    UpdateState();
  });
}

// Returns null when the table is closed, or when it is browsing with no rows. In edit or insert
// state there is a row to read even if the table is otherwise empty.
TField* TSignInBox::RowField(const char* Name) const {
  if (!FTable.Active()) return nullptr;
  const bool Editing = FTable.State() == TDataSetState::dsEdit || FTable.State() == TDataSetState::dsInsert;
  if (!Editing && FTable.IsEmpty()) return nullptr;
  return &FTable.FieldByName(Name);
}

void TSignInBox::ClearFields(const std::vector<const char*>& Names) {
  RunGuarded([&] {
    // A single look-up tells whether there is a row to clear. The table goes into edit only from
    // browse, so an insert under way stays an insert.
    if (!RowField(Names.front())) return;
    if (FTable.State() == TDataSetState::dsBrowse) FTable.Edit();
    for (const char* Name : Names) FTable.FieldByName(Name).Clear();
  });
}

void TSignInBox::UpdateState() {
  // A null field and a missing row both read as 0, which is neither OAuth2 nor any particular
  // provider.
  auto Number = [this](const char* Name) {
    const TField* F = RowField(Name);
    return F && !F->IsNull() ? F->AsInteger() : 0;
  };
  auto Text = [this](const char* Name) {
    const TField* F = RowField(Name);
    return F ? F->AsString() : std::string();
  };
  const bool OAuth = Number("Pop3AuthMethod") == Pop3AuthOAuth2;
  TOAuthSettings Presets;
  Presets.Provider = Number("OAuthProvider");
  Presets.Tenant = Text("OAuthTenant");
  // Known holds only for a provider other than Custom for which FillProviderPresets returns true.
  const bool Known = Presets.Provider != OAuthProviderCustom && FillProviderPresets(Presets);

  // The password box is in use only when signing in with a password.
  FPassword.setEnabled(!OAuth);
  for (QWidget* Each : std::initializer_list<QWidget*>{cbProvider, edClientID, edClientSecret, edScope, edAuthURL,
                                                       edTokenURL, edDeviceURL, labPresetNote, butUsePresets,
                                                       labFirstSignIn, butSignIn})
    Each->setEnabled(OAuth);
  // The tenant box is enabled only for Microsoft, and only under OAuth2.
  edTenant->setEnabled(OAuth && Presets.Provider == OAuthProviderMicrosoft);
  edScope->setPlaceholderText(Known ? ToQ(Presets.Scope) : QString());
  FitPlaceholder(*edScope);

  bool SetOnAccount = false;
  for (const TEndpoint& E : FEndpoints) {
    // Each box is first reloaded from the row, so preset text left by an earlier fill is dropped
    // before the current preset goes in.
    E.Binding->Load();
    // With a known provider the endpoint boxes cannot be typed in; an endpoint set on the account
    // is cleared with Use Presets or a change of provider.
    E.Edit->setReadOnly(Known);
    const std::string Preset = E.Edit == edAuthURL    ? Presets.AuthURL
                               : E.Edit == edTokenURL ? Presets.TokenURL
                                                      : Presets.DeviceURL;
    // The placeholder shows only for a box left empty because the provider has no such endpoint.
    E.Edit->setPlaceholderText(Known && Preset.empty() ? QStringLiteral("none with this provider") : QString());
    if (!Known) continue;
    // An empty box gets the preset as its text. A box still holding text after the reload holds
    // the account's own endpoint, which brings up the note and Use Presets.
    if (E.Edit->text().isEmpty())
      E.Edit->setText(ToQ(Preset));
    else
      SetOnAccount = true;
    // Puts the cursor at the start, so a long address shows from its beginning.
    E.Edit->setCursorPosition(0);
    // The whole endpoint, where the box is too narrow for it (unless a reason is shown).
    if (E.Edit->toolTip().isEmpty()) E.Edit->setToolTip(E.Edit->text());
  }
  labPresetNote->setVisible(SetOnAccount);
  butUsePresets->setVisible(SetOnAccount);
  // With no row the account number is 0.
  const TField* Id = RowField("AccountID");
  const int AccountID = Id ? Id->AsInteger() : 0;
  // A stored refresh token is what a sign-in leaves; the user name is whom it signed in.
  std::error_code Error;
  // Signed in needs OAuth2, an account number above 0, a known data directory and an existing
  // token file. exists with an error_code does not throw, and an error there counts as not signed
  // in.
  const bool SignedIn = OAuth && AccountID > 0 && !FDataDir.empty() &&
                        std::filesystem::exists(FDataDir + OAuthTokenFileName(AccountID), Error);
  if (SignedIn) {
    // An empty user name reads "this account" in the text.
    const std::string User = Text("Pop3UserName");
    labFirstSignIn->setText(QStringLiteral("Signed in as ") + ToQ(User.empty() ? "this account" : User) +
                            QStringLiteral(". To sign in again: \u201cSign In Again\u201d, or in a terminal: ") +
                            ToQ(SignInCommand(AccountID)));
    butSignIn->setText(QStringLiteral("&Sign In Again"));
  } else {
    // The command reads the account from the tables: "Sign In…" saves them first.
    labFirstSignIn->setText(QStringLiteral("Sign in the first time with \u201cSign In\u2026\u201d (the account is "
                                           "saved first), or in a terminal: ") +
                            ToQ(SignInCommand(AccountID)));
    butSignIn->setText(QStringLiteral("&Sign In\u2026"));
  }
}

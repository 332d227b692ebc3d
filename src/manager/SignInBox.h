// The "Sign-in" group of the account dialog: how an account signs in to its POP3
// mailbox (password, or OAuth2 with SASL XOAUTH2) and the OAuth2 settings, bound to
// the account row's Pop3AuthMethod and OAuth... columns.
//
// The controls tell what a scan will do:
// - With "Password" the OAuth2 controls are disabled; with "OAuth2" the dialog's
//   password box is.
// - For Google and Microsoft the three endpoint boxes are read-only and show the
//   endpoint a sign-in uses: the provider's preset (Microsoft's follows the tenant),
//   or a URL set on the account (with torvane-config), which wins over the preset; a
//   note and "Use Presets" then show up. The scope box shows the preset as its grey
//   placeholder while it is empty. For custom endpoints the boxes hold exactly what is
//   stored. Choosing another provider clears the account's own endpoints and scope:
//   those of one provider are no use with another.
// - The tenant box is enabled for Microsoft only.
// - The client secret is masked and sealed like the password; the refresh token is
//   never shown here (it lives in its own file). "Sign In…" makes the first sign-in
//   (the group also names the command that does it in a terminal); once an account
//   has its refresh token the group says "Signed in as USER" and the button reads
//   "Sign In Again". "Check Account" signs in with the dialog's values and counts the
//   messages waiting; when it fails on a certificate the dialog offers "Trust this
//   certificate", which puts the server's SHA-256 into "Certificate".
// An endpoint typed that torvane-config would refuse is never written to the row.
#pragma once

#include <QGroupBox>
#include <string>
#include <vector>

#include "manager/DataBinding.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TField;
class TMemTable;

class TSignInBox : public QGroupBox {
 public:
  // Password: the dialog's password box, disabled while the account uses OAuth2.
  TSignInBox(TMemTable& Table, QLineEdit& Password, TBindings& Bindings, QWidget* Parent);

  // Shows the row's state: enabled controls, the endpoints in force, the command line.
  // Called after the bindings have loaded the row, and on every change that matters.
  void UpdateState();
  // Where the account's refresh token would be (the data directory, ending in '/').
  void SetDataDir(const std::string& DataDir) { FDataDir = DataDir; }

  QComboBox* cbAuthMethod;
  QComboBox* cbProvider;
  QLineEdit* edClientID;
  QLineEdit* edClientSecret;
  QLineEdit* edTenant;
  QLineEdit* edScope;
  QLineEdit* edAuthURL;
  QLineEdit* edTokenURL;
  QLineEdit* edDeviceURL;
  QLabel* labPresetNote;
  QPushButton* butUsePresets;
  QLabel* labFirstSignIn;
  // "Sign In…" (OAuth2 only) and "Check Account", with the line that tells what they
  // are doing and how they ended; the account dialog runs them.
  QPushButton* butSignIn;
  QPushButton* butCheck;
  QLabel* labResult;
  // Shown after a check refused the certificate; fills "Certificate" with it.
  QPushButton* butTrustCert;

 private:
  struct TEndpoint {
    QLineEdit* Edit;
    TCheckedEditBinding* Binding;
    const char* FieldName;
  };
  // The field of the row the dialog edits, or nullptr when there is none.
  TField* RowField(const char* Name) const;
  void ClearFields(const std::vector<const char*>& Names);

  TMemTable& FTable;
  QLineEdit& FPassword;
  TFieldBinding* FScopeBinding;
  std::vector<TEndpoint> FEndpoints;
  std::string FDataDir;
};

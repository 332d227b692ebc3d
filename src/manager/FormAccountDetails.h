// TfrmAccountDetails: the modal dialog in which one POP3 account is edited, with
// its list of send-to addresses. The caller puts the account row into insert or
// edit state and filters dbSendAddresses to the account before showing it, and
// posts or cancels the row after it (OK or Cancel). Addresses added or removed
// here are posted or deleted at once. OK is refused, with the reason, while a box
// holds a value that torvane-config would refuse (the row never holds it).
//
// A new account starts from its e-mail address: the line above the pages takes it,
// "Find Settings" looks the settings up off the GUI thread (engine/detect: the
// built-in providers, autoconfig, DNS SRV, a probe), fills the boxes, says what it
// found and where from, and checks the account at once (Check Account with the
// password typed; for OAuth2 the Sign-in page with its button). Every box stays
// editable on its page.
#pragma once

#include <QDialog>
#include <QString>

#include "manager/AccountCheck.h"
#include "manager/DataBinding.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QTabWidget;
class TDmInOut;
class TSecureConnectionBox;
class TSignInBox;
struct TDetection;
class TfrmSignIn;

class TfrmAccountDetails : public QDialog {
 public:
  TfrmAccountDetails(TDmInOut& DmInOut, QWidget* Parent = nullptr);

  void Button1Click();   // "Add"
  void Button2Click();   // "Remove"
  // "Check Account": signs in with the dialog's values and counts the messages
  // waiting, off the GUI thread; while it runs the button reads "Cancel" and stops it.
  void CheckAccountClick();
  bool Checking() const { return FCheck.Running(); }
  // "Sign In…": saves the tables (the sign-in reads the account as saved, as
  // torvane-config does), then runs the first OAuth2 sign-in in its window.
  void SignInClick();
  // "Find Settings": the detection for the address typed (a new account only).
  void FindSettingsClick();
  bool Finding() const { return FDetect.Running(); }
  // "Trust this certificate": the refused certificate's SHA-256 into "Certificate", then
  // the check again.
  void TrustCertClick();
  TfrmSignIn* frmSignIn;
  // Closing with OK is refused, with the reason, while a box holds a value that
  // cannot be stored.
  void done(int Result) override;

  // The new account's address line, above the pages.
  QWidget* pnlAddress;
  QLineEdit* edEmailAddress;
  QPushButton* butFindSettings;
  QLabel* labFound;
  // Under "Local Domain Name": what the two domain names do.
  QLabel* labDomainHelp;

  QLineEdit* edAccountName;
  QLineEdit* edPop3Server;
  QLineEdit* edPop3Port;
  QLineEdit* edUserName;
  QLineEdit* edPassword;
  QLineEdit* edRemoteDomain;
  QLineEdit* edLocalDomain;
  QButtonGroup* rgForwardMethod;
  QCheckBox* cbxKeepMessages;
  QComboBox* cbKeepTime;
  TSecureConnectionBox* gbSecure;
  TSignInBox* gbSignIn;
  QListView* lbSendTo;
  QPushButton* butAdd;
  QPushButton* butRemove;
  QPushButton* butOK;
  QPushButton* butCancel;
  // "Account" (the controls above), "Secure Connection" and "Sign-in" (the groups).
  QTabWidget* tabPages;
  TTableListModel* SendToModel;

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void ShowCheckResult(const QString& Text, const std::string& UntrustedCertSHA256 = {});
  // The findings into the row and the boxes, then the check (or the sign-in page).
  void ApplyDetection(const TDetection& D);
  // Choosing no security asks first; false when the user keeps the earlier choice.
  void ConfirmSecurityChoice(int Index);
  // A box holding a value the row cannot take: its reason in a box, the box focused;
  // true when there was one.
  bool RefuseProblem();
  // A check under way is cancelled and its line cleared.
  void ForgetCheck();
  // Shows the page that holds Control, and gives it the focus.
  void FocusControl(QWidget& Control);

  TDmInOut& FDmInOut;
  TBindings FBindings;
  TAccountCheck FCheck;
  TBackgroundTask FDetect;
  std::string FUntrustedCert;  // what "Trust this certificate" puts into "Certificate"
  QString FFound;              // the findings sentence, which the check's outcome follows
  int FSecurityBefore = 0;     // the security choice before the last change
  int FSecurityNow = 0;
};

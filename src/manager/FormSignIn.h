// TfrmSignIn: the window of an account's first OAuth2 sign-in, opened by "Sign In…" in
// the account dialog. For the device code it shows the address to open on any device
// (a link) and the code to enter (selectable, with "Copy"); for the browser sign-in it
// opens the provider's address in the desktop's browser and shows it as a link too,
// for a browser that did not open ("Copy Address" copies it). A busy bar and a line tell what it waits for;
// "Cancel" stops the sign-in. At the end the line tells the outcome and the button
// reads "Close".
#pragma once

#include <QDialog>
#include <QString>
#include <string>

#include "manager/AccountSignIn.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class TMemTable;

class TfrmSignIn : public QDialog {
 public:
  explicit TfrmSignIn(QWidget* Parent = nullptr);

  // Starts the sign-in of the current (saved) account of Accounts and shows the window
  // modally until the user closes it; the window says how it ended.
  void Run(TMemTable& Accounts, const std::string& DataDir);
  bool Running() const { return FSignIn.Running(); }
  // Closing the window (Cancel, Escape, the close box) stops a sign-in under way.
  void done(int Result) override;

  QLabel* labIntro;
  QLabel* labAddress;
  QLineEdit* edCode;
  QPushButton* butCopy;
  QProgressBar* pbWaiting;
  QLabel* labStatus;
  QPushButton* butCancel;

 private:
  void ShowAddress(const std::string& Address);
  void Finish(const std::string& Text);

  TAccountSignIn FSignIn;
  QString FAddress;
};

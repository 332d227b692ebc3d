/*
 * Builds the sign-in window and takes it through one sign-in. Run puts every control back into the
 * waiting state, passes FSignIn three callbacks and then blocks in exec until the window closes.
 * DeviceCode shows an address and the code to enter. BrowserAddress shows the address and opens it
 * in the desktop's browser. Done passes the outcome text to Finish, which hides the busy bar and
 * turns Cancel into Close. Every way of closing goes through done, which asks FSignIn to cancel
 * first. FAddress keeps the full address for the Copy button.
 */
#include "manager/FormSignIn.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "manager/DataBinding.h"

TfrmSignIn::TfrmSignIn(QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setWindowTitle(QStringLiteral("Sign In"));
  setModal(true);
  labIntro = new QLabel(this);
  labIntro->setWordWrap(true);
  labAddress = new QLabel(this);
  labAddress->setTextFormat(Qt::RichText);
  labAddress->setTextInteractionFlags(Qt::TextBrowserInteraction);
  labAddress->setOpenExternalLinks(true);
  labAddress->setWordWrap(true);
  edCode = new QLineEdit(this);
  edCode->setReadOnly(true);
  // The code is shown half as large again and bold, because the user reads it off the screen and
  // types it on another device.
  QFont Large = edCode->font();
  Large.setPointSizeF(Large.pointSizeF() * 1.5);
  Large.setBold(true);
  edCode->setFont(Large);
  edCode->setAlignment(Qt::AlignCenter);
  butCopy = new QPushButton(QStringLiteral("Copy"), this);
  pbWaiting = new QProgressBar(this);
  // A range of 0 to 0 makes the bar a moving busy indicator instead of a percentage, so it needs
  // no updates while waiting.
  pbWaiting->setRange(0, 0);
  pbWaiting->setTextVisible(false);
  labStatus = new QLabel(this);
  labStatus->setWordWrap(true);
  labStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
  butCancel = new QPushButton(QStringLiteral("Cancel"), this);

  auto* CodeLine = new QHBoxLayout;
  CodeLine->addWidget(edCode, 1);
  CodeLine->addStretch();
  CodeLine->addWidget(butCopy);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch();
  Buttons->addWidget(butCancel);
  auto* Layout = new QVBoxLayout(this);
  Layout->addWidget(labIntro);
  Layout->addWidget(labAddress);
  Layout->addLayout(CodeLine);
  Layout->addSpacing(6);
  Layout->addWidget(pbWaiting);
  Layout->addWidget(labStatus);
  Layout->addLayout(Buttons);
  // Wide enough for a provider's address on two or three lines.
  setMinimumWidth(fontMetrics().averageCharWidth() * 60);

  // The code of the device flow, the address of the browser sign-in.
  QObject::connect(butCopy, &QPushButton::clicked, this, [this] {
    // edCode stays hidden in the browser sign-in, because Run hides it and only DeviceCode shows
    // it. There, Copy takes the full address from FAddress, query included, not the shortened text
    // of the link.
    QApplication::clipboard()->setText(edCode->isHidden() ? FAddress : edCode->text());
  });
  QObject::connect(butCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Accept, reject, Escape and the close box all end in done, so FSignIn is told to cancel before
// the dialog closes, whichever way it closes.
void TfrmSignIn::done(int Result) {
  FSignIn.Cancel();
  QDialog::done(Result);
}

void TfrmSignIn::ShowAddress(const std::string& Address) {
  // The link goes to the whole address; it shows without its query (a browser
  // sign-in's is some 300 characters that no one reads), which "Copy Address" copies.
  const QUrl Url = QUrl::fromEncoded(QByteArray::fromStdString(Address), QUrl::StrictMode);
  QString Shown = Url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
  if (Url.hasQuery()) Shown += QStringLiteral("?\u2026");
  // Both the href and the visible text are HTML-escaped, so an & in the query stays part of the
  // link and is not read as markup.
  labAddress->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(ToQ(Address).toHtmlEscaped(), Shown.toHtmlEscaped()));
  // The string as received is kept, not Url's re-encoding of it, so Copy gives exactly the address
  // the provider sent.
  FAddress = ToQ(Address);
}

// The end of a sign-in, however it ended. The outcome stays in the selectable status line and the
// window waits for the user to close it. adjustSize refits the window now that the bar is gone.
void TfrmSignIn::Finish(const std::string& Text) {
  pbWaiting->hide();
  labStatus->setText(ToQ(Text));
  butCancel->setText(QStringLiteral("Close"));
  butCancel->setFocus();
  adjustSize();
}

// Clears what a previous run showed, so the same window can serve one sign-in after another.
void TfrmSignIn::Run(TMemTable& Accounts, const std::string& DataDir) {
  labIntro->clear();
  labAddress->clear();
  FAddress.clear();
  edCode->clear();
  // Until a callback says which kind of sign-in this is, only the busy bar and the status line are
  // shown.
  edCode->hide();
  butCopy->hide();
  pbWaiting->show();
  labStatus->setText(QStringLiteral("Asking the provider\u2026"));
  butCancel->setText(QStringLiteral("Cancel"));
  TAccountSignInEvents Events;
  Events.DeviceCode = [this](const std::string& Address, const std::string& Code) {
    labIntro->setText(QStringLiteral("Open this address on any device and enter the code below:"));
    ShowAddress(Address);
    edCode->setText(ToQ(Code));
    edCode->show();
    butCopy->setText(QStringLiteral("Copy"));
    butCopy->show();
    labStatus->setText(QStringLiteral("Waiting for the sign-in to finish\u2026"));
    adjustSize();
  };
  Events.BrowserAddress = [this](const std::string& Address) {
    labIntro->setText(QStringLiteral("Your browser opens the provider's sign-in page; sign in there. If no browser "
                                     "opened, open this address:"));
    ShowAddress(Address);
    butCopy->setText(QStringLiteral("Copy Address"));
    butCopy->show();
    labStatus->setText(QStringLiteral("Waiting for the browser to come back\u2026"));
    adjustSize();
    // The address stays on screen above whether or not a browser opened, so it can still be opened
    // by hand.
    QDesktopServices::openUrl(QUrl::fromEncoded(QByteArray::fromStdString(Address), QUrl::StrictMode));
  };
  Events.Done = [this](const std::string& Text) { Finish(Text); };
  // Start comes before exec, so the window opens already asking the provider. exec returns only
  // when the window closes, and through done that cancels a sign-in still under way.
  FSignIn.Start(Accounts, DataDir, std::move(Events));
  exec();
}

#include "manager/FormShowUpdate.h"

#include <QDesktopServices>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace {

// The page of a new window the site asks for: its first address goes to the
// desktop's browser, and the page goes away without loading anything.
class TOutsidePage : public QWebEnginePage {
 public:
  TOutsidePage(QWebEngineProfile* Profile, QObject* Parent) : QWebEnginePage(Profile, Parent) {}

 protected:
  bool acceptNavigationRequest(const QUrl& Url, NavigationType, bool MainFrame) override {
    if (MainFrame && !FDone) {
      FDone = true;
      TfrmShowUpdate::OpenOutside(Url);
      deleteLater();
    }
    return false;
  }

 private:
  bool FDone = false;
};

// A page that navigates only within the update site. A link the user follows to
// another site, and a new window, open in the desktop's browser; any other way off
// the site (a redirect, a script, a frame) is refused.
class TUpdateSitePage : public QWebEnginePage {
 public:
  TUpdateSitePage(const QUrl& Site, QWebEngineProfile* Profile, QObject* Parent)
      : QWebEnginePage(Profile, Parent), FSite(Site) {}

 protected:
  bool acceptNavigationRequest(const QUrl& Url, NavigationType Type, bool MainFrame) override {
    if (TfrmShowUpdate::OnSite(FSite, Url)) return true;
    if (MainFrame && Type == NavigationTypeLinkClicked) TfrmShowUpdate::OpenOutside(Url);
    return false;
  }
  QWebEnginePage* createWindow(WebWindowType) override { return new TOutsidePage(profile(), this); }

 private:
  QUrl FSite;
};

}  // namespace

TfrmShowUpdate::TfrmShowUpdate(const QUrl& Site, QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FSite(Site) {
  setWindowTitle(QStringLiteral("A New version is available!"));
  // Off the record: no cookies, cache or history on disk.
  FProfile = new QWebEngineProfile(this);
  QObject::connect(FProfile, &QWebEngineProfile::downloadRequested, this,
                   [](QWebEngineDownloadRequest* Download) {
                     // A download (the new version's package) is the desktop browser's job.
                     OpenOutside(Download->url());
                     Download->cancel();
                   });
  FWebBrowser1 = new QWebEngineView(this);
  FWebBrowser1->setPage(new TUpdateSitePage(FSite, FProfile, FWebBrowser1));
  auto* Layout = new QVBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->addWidget(FWebBrowser1);
  FWebBrowser1->setFixedSize(608, 384);
  setFixedSize(608, 384);
}

TfrmShowUpdate::~TfrmShowUpdate() {
  // The page goes before its profile.
  delete FWebBrowser1;
}

void TfrmShowUpdate::Navigate(const QUrl& Url) { FWebBrowser1->setUrl(Url); }

bool TfrmShowUpdate::OnSite(const QUrl& Site, const QUrl& Url) {
  return Url.scheme() == Site.scheme() && Url.host().compare(Site.host(), Qt::CaseInsensitive) == 0 &&
         Url.port(80) == Site.port(80);
}

bool TfrmShowUpdate::OpenOutside(const QUrl& Url) {
  if (Url.scheme() != QLatin1String("http") && Url.scheme() != QLatin1String("https")) return false;
  return QDesktopServices::openUrl(Url);
}

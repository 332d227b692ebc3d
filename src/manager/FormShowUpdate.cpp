#include "manager/FormShowUpdate.h"

#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace {

// A page that navigates only within the update site and opens no other window.
class TUpdateSitePage : public QWebEnginePage {
 public:
  TUpdateSitePage(const QUrl& Site, QWebEngineProfile* Profile, QObject* Parent)
      : QWebEnginePage(Profile, Parent), FSite(Site) {}

 protected:
  bool acceptNavigationRequest(const QUrl& Url, NavigationType, bool) override {
    return TfrmShowUpdate::OnSite(FSite, Url);
  }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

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
                   [](QWebEngineDownloadRequest* Download) { Download->cancel(); });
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

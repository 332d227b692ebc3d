// TfrmShowUpdate: the window that shows the update site's new-version page in an
// embedded browser (608 x 384, caption "A New version is available!", close box
// only). The browser stays on the update site: a link the user follows to another
// site, a new window and a download open in the desktop's browser instead; a
// redirect, a script or a frame that leads off the site is refused. It keeps
// nothing on disk.
#pragma once

#include <QDialog>
#include <QUrl>

class QWebEngineView;
class QWebEngineProfile;

class TfrmShowUpdate : public QDialog {
 public:
  // Site: the update site's base address, the only origin the browser may show.
  explicit TfrmShowUpdate(const QUrl& Site, QWidget* Parent = nullptr);
  ~TfrmShowUpdate() override;

  void Navigate(const QUrl& Url);
  QWebEngineView& WebBrowser1() const { return *FWebBrowser1; }

  // True when Url is on the update site (same scheme, host and port).
  static bool OnSite(const QUrl& Site, const QUrl& Url);
  // Opens an http or https address in the desktop's browser; false for any other
  // address, or when no browser took it.
  static bool OpenOutside(const QUrl& Url);

 private:
  QUrl FSite;
  QWebEngineProfile* FProfile;
  QWebEngineView* FWebBrowser1;
};

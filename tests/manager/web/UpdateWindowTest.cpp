// The new-version window of the update check, with its real browser: it opens for
// any version answer but "1.00" (an empty body and an error page with a success
// status too), shows the site's new-version page in 608 x 384 under its caption,
// and never leaves the update site.
#include <QApplication>
#include <QDesktopServices>
#include <QTest>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "../ManagerFixture.h"
#include "manager/FormMain.h"
#include "manager/FormShowUpdate.h"
#include "manager/ManagerProgram.h"
#include "manager/UpdateSite.h"
#include "support/HttpTestServer.h"
#include "platform/ProcessHardening.h"

using namespace mgrtest;

namespace {

void Serve(testkit::HttpTestServer& Site, const char* Path, const std::string& Html) {
  Site.Handle("GET", Path, [Html](const testkit::HttpRequest&) { return testkit::HttpResponse{200, "text/html", Html, {}}; });
}

std::vector<std::string> Targets(const testkit::HttpTestServer& Site) {
  std::vector<std::string> Result;
  for (const auto& Request : Site.Requests())
    if (Request.Path != "/favicon.ico") Result.push_back(Request.Target);
  return Result;
}

// Stands in for the desktop's browser: QDesktopServices hands it every http and
// https address it is asked to open while it lives.
class TFakeBrowser : public QObject {
  Q_OBJECT

 public:
  TFakeBrowser() {
    for (const char* Scheme : {"http", "https"}) QDesktopServices::setUrlHandler(Scheme, this, "Open");
  }
  ~TFakeBrowser() override {
    for (const char* Scheme : {"http", "https"}) QDesktopServices::unsetUrlHandler(Scheme);
  }
  QStringList Opened;

 public slots:
  void Open(const QUrl& Url) { Opened << Url.toString(); }
};

}  // namespace

class TUpdateWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void newVersionOpensTheWindow_data() {
    QTest::addColumn<QString>("Version");
    QTest::newRow("newer") << "1.01";
    QTest::newRow("empty body") << "";
    QTest::newRow("error page with success status") << "<html>Server Error</html>";
  }

  void newVersionOpensTheWindow() {
    QFETCH(QString, Version);
    TManagerMachine Machine;
    testkit::HttpTestServer Site;
    Machine.SetRegistryText(UpdateSiteValue, Site.Url(""));
    Serve(Site, "/Torvane/TestConnection.html", "<html>OK</html>");
    Serve(Site, "/Torvane/TestVersion.asp", Version.toStdString());
    Serve(Site, "/Torvane/NewVersionAvailable.asp", "<html><head><title>Torvane 1.01</title></head><body>new</body></html>");
    auto Program = StartProgram();
    TModalAnswers Answers;
    QSize Size;
    QString Url;
    bool Loaded = false;
    Answers.Then([&](QWidget& Modal) {
      auto& Window = dynamic_cast<TfrmShowUpdate&>(Modal);
      Size = Window.size();
      Loaded = QTest::qWaitFor([&] { return Window.WebBrowser1().page()->url().path() == "/Torvane/NewVersionAvailable.asp" && !Window.WebBrowser1().title().isEmpty(); }, 30000);
      Url = Window.WebBrowser1().url().toString();
      Window.close();
    });
    Program->frmMain->Checkforupdate1->trigger();
    QCOMPARE(Answers.Seen, QStringList({"A New version is available!"}));
    QCOMPARE(Size, QSize(608, 384));
    QVERIFY(Loaded);
    QCOMPARE(Url, QString::fromStdString(NewVersionPageUrl(Site.Url(""))));
    QCOMPARE(Targets(Site), (std::vector<std::string>{"/Torvane/TestConnection.html", "/Torvane/TestVersion.asp?version=1.00",
                                                      "/Torvane/NewVersionAvailable.asp"}));
  }

  void staysOnTheUpdateSite() {
    const QUrl Site("http://127.0.0.1:8080");
    QVERIFY(TfrmShowUpdate::OnSite(Site, QUrl("http://127.0.0.1:8080/Torvane/NewVersionAvailable.asp")));
    QVERIFY(!TfrmShowUpdate::OnSite(Site, QUrl("http://127.0.0.2:8080/")));
    QVERIFY(!TfrmShowUpdate::OnSite(Site, QUrl("http://127.0.0.1:8081/")));
    QVERIFY(!TfrmShowUpdate::OnSite(Site, QUrl("https://127.0.0.1:8080/")));
    QVERIFY(!TfrmShowUpdate::OnSite(Site, QUrl("file:///etc/passwd")));
    QVERIFY(TfrmShowUpdate::OnSite(QUrl("http://www.hallvik.com"), QUrl("http://WWW.hallvik.com:80/x")));
    // A link off the site is not followed.
    TManagerMachine Machine;
    testkit::HttpTestServer Server;
    Serve(Server, "/page", "<html><body><a id='away' href='http://127.0.0.2:9/x'>away</a></body></html>");
    Serve(Server, "/second", "<html><body>second</body></html>");
    TfrmShowUpdate Window{QUrl(QString::fromStdString(Server.Url("")))};
    Window.show();
    bool Done = false;
    QObject::connect(Window.WebBrowser1().page(), &QWebEnginePage::loadFinished, [&](bool) { Done = true; });
    Window.Navigate(QUrl(QString::fromStdString(Server.Url("/page"))));
    QVERIFY(QTest::qWaitFor([&] { return Done; }, 30000));
    Window.WebBrowser1().page()->runJavaScript("document.getElementById('away').click();");
    // A navigation on the site after the click: once it has loaded, the click's
    // request has been judged too.
    Done = false;
    Window.WebBrowser1().page()->runJavaScript("window.location.href = '/second';");
    QVERIFY(QTest::qWaitFor([&] { return Done && Window.WebBrowser1().url().path() == "/second"; }, 30000));
    const auto Items = Window.WebBrowser1().history()->items();
    for (const auto& Item : Items) QCOMPARE(Item.url().host(), QString("127.0.0.1"));
    QCOMPARE(Targets(Server), (std::vector<std::string>{"/page", "/second"}));
  }

  // What does not belong in the window goes to the desktop's browser: a link to
  // another site, a download (the new version's package), a new window. The
  // window itself never leaves the site, and loads none of them.
  void linksOffTheSiteOpenInTheDesktopBrowser() {
    TFakeBrowser Browser;
    TManagerMachine Machine;
    testkit::HttpTestServer Server;
    Serve(Server, "/Torvane/NewVersionAvailable.asp",
          "<html><body><a id='away' href='https://127.0.0.2:9/elsewhere'>elsewhere</a>"
          "<a id='package' href='/Torvane/torvane_1.01.deb'>package</a>"
          "<a id='notes' href='/Torvane/notes.html' target='_blank'>notes</a>"
          "<a id='here' href='/Torvane/second.html'>here</a></body></html>");
    Serve(Server, "/Torvane/second.html", "<html><body>second</body></html>");
    Serve(Server, "/Torvane/notes.html", "<html><body>notes</body></html>");
    Server.Handle("GET", "/Torvane/torvane_1.01.deb", [](const testkit::HttpRequest&) {
      return testkit::HttpResponse{200, "application/octet-stream", std::string(64, 'p'),
                                   {{"Content-Disposition", "attachment; filename=torvane_1.01.deb"}}};
    });
    const QString Site = QString::fromStdString(Server.Url(""));
    TfrmShowUpdate Window{QUrl(Site)};
    Window.show();
    bool Done = false;
    QObject::connect(Window.WebBrowser1().page(), &QWebEnginePage::loadFinished, [&](bool) { Done = true; });
    Window.Navigate(QUrl(Site + "/Torvane/NewVersionAvailable.asp"));
    QVERIFY(QTest::qWaitFor([&] { return Done; }, 30000));
    const QStringList Expected = {"https://127.0.0.2:9/elsewhere", Site + "/Torvane/torvane_1.01.deb",
                                  Site + "/Torvane/notes.html"};
    for (const char* Id : {"away", "package", "notes"}) {
      const int Before = Browser.Opened.size();
      Window.WebBrowser1().page()->runJavaScript(QString("document.getElementById('%1').click();").arg(Id));
      QVERIFY2(QTest::qWaitFor([&] { return Browser.Opened.size() > Before; }, 30000), Id);
    }
    QCOMPARE(Browser.Opened, Expected);
    // A link on the site opens in the window.
    Done = false;
    Window.WebBrowser1().page()->runJavaScript("document.getElementById('here').click();");
    QVERIFY(QTest::qWaitFor([&] { return Done && Window.WebBrowser1().url().path() == "/Torvane/second.html"; }, 30000));
    QCOMPARE(Browser.Opened, Expected);
    for (const auto& Item : Window.WebBrowser1().history()->items()) QCOMPARE(Item.url().host(), QString("127.0.0.1"));
    // The package was asked for once (then handed on); the new window loaded nothing.
    QCOMPARE(Targets(Server), (std::vector<std::string>{"/Torvane/NewVersionAvailable.asp", "/Torvane/torvane_1.01.deb",
                                                        "/Torvane/second.html"}));
  }
};

int main(int Argc, char** Argv) {
  platform::HardenProcess();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  for (const char* Name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(Name);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication App(Argc, Argv);
  QApplication::setQuitOnLastWindowClosed(false);
  TUpdateWindowTest Test;
  return QTest::qExec(&Test, Argc, Argv);
}

#include "UpdateWindowTest.moc"

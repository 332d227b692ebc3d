// The update check from the tray menu against a loopback HTTP server: every
// silent path (offline, dial-up name not listed, wrong or padded test answer,
// redirect, error status, nobody listening) and the "latest version" box. The
// new-version window is tested in the browser suite.
#include <QMessageBox>
#include <QTest>

#include "ManagerFixture.h"
#include "ManagerSuites.h"
#include "config/DataModInOut.h"
#include "manager/FormMain.h"
#include "manager/ManagerProgram.h"
#include "manager/UpdateSite.h"
#include "support/HttpTestServer.h"
#include "support/Loopback.h"

using namespace mgrtest;

namespace {

// The first request of every check; a test answer that is not exactly right stops the check here.
const char TestPage[] = "/Torvane/TestConnection.html";
const char VersionPage[] = "/Torvane/TestVersion.asp";
// What the site records as the version request's target: the handler below is registered under
// VersionPage, the path alone, yet answers this query.
const char VersionQuery[] = "/Torvane/TestVersion.asp?version=1.00";

// An answer with a status, a body and, for a redirect, where to.
void Answer(testkit::HttpTestServer& Site, const char* Path, int Status, const QString& Body,
            const QString& Location = {}) {
  // The headers start empty; only a redirect gets a Location, so other statuses carry none.
  testkit::HttpResponse Response{Status, "text/html", Body.toStdString(), {}};
  if (!Location.isEmpty()) Response.Headers.emplace_back("Location", Location.toStdString());
  // The handler captures Response by value, so it outlives this function and every request gets
  // the same answer.
  Site.Handle("GET", Path, [Response](const testkit::HttpRequest&) { return Response; });
}

}  // namespace

class TUpdateCheckTest : public QObject {
  Q_OBJECT

 private slots:
  void urlsOfTheSite() {
    TManagerMachine Machine;
    QCOMPARE(QString::fromStdString(UpdateSite()), QString(DefaultUpdateSite));
    Machine.SetRegistryText(UpdateSiteValue, "http://127.0.0.1:8080/");
    QCOMPARE(QString::fromStdString(UpdateSite()), QString("http://127.0.0.1:8080"));
    QCOMPARE(QString::fromStdString(VersionQueryUrl(UpdateSite())),
             QString("http://127.0.0.1:8080/Torvane/TestVersion.asp?version=1.00"));
    QCOMPARE(QString::fromStdString(NewVersionPageUrl(UpdateSite())),
             QString("http://127.0.0.1:8080/Torvane/NewVersionAvailable.asp"));
  }

  // Requests counts what reached the server. For example, "offline" sends 0, a bad test answer
  // stops after 1, and a bad version answer comes after both, 2. An empty Shown means no box at
  // all.
  void silentOrLatest_data() {
    QTest::addColumn<bool>("Online");
    QTest::addColumn<int>("TestStatus");
    QTest::addColumn<QString>("TestBody");
    QTest::addColumn<int>("VersionStatus");
    QTest::addColumn<QString>("VersionBody");
    QTest::addColumn<int>("Requests");
    QTest::addColumn<QString>("Shown");
    const QString Good = "<html>OK</html>";
    QTest::newRow("latest") << true << 200 << Good << 200 << "1.00" << 2
                            << "You are currently using the latest version of Torvane.";
    QTest::newRow("offline") << false << 200 << Good << 200 << "1.00" << 0 << "";
    // The test page's body is compared exactly: lower case, a trailing CRLF or a leading blank
    // each fail it.
    QTest::newRow("wrong test answer") << true << 200 << "<html>ok</html>" << 200 << "1.00" << 1 << "";
    QTest::newRow("trailing line break") << true << 200 << "<html>OK</html>\r\n" << 200 << "1.00" << 1 << "";
    QTest::newRow("leading blank") << true << 200 << " <html>OK</html>" << 200 << "1.00" << 1 << "";
    // The Location names the same test page, yet the count stays at 1, so the redirect is never
    // followed.
    QTest::newRow("test page redirected") << true << 302 << Good << 200 << "1.00" << 1 << "";
    QTest::newRow("test page error status") << true << 500 << Good << 200 << "1.00" << 1 << "";
    QTest::newRow("version query redirected") << true << 200 << Good << 301 << "1.00" << 2 << "";
    QTest::newRow("version not found") << true << 200 << Good << 404 << "1.00" << 2 << "";
  }

  void silentOrLatest() {
    QFETCH(bool, Online);
    QFETCH(int, TestStatus);
    QFETCH(QString, TestBody);
    QFETCH(int, VersionStatus);
    QFETCH(QString, VersionBody);
    QFETCH(int, Requests);
    QFETCH(QString, Shown);
    TManagerMachine Machine;
    testkit::HttpTestServer Site;
    // Points the check at this server instead of the default site.
    Machine.SetRegistryText(UpdateSiteValue, Site.Url(""));
    Machine.SetOnline(Online);
    // A redirect points at the very page the client asked for: following it would
    // get the right answer.
    Answer(Site, TestPage, TestStatus, TestBody, TestStatus / 100 == 3 ? QString::fromStdString(Site.Url(TestPage)) : "");
    Answer(Site, VersionPage, VersionStatus, VersionBody,
           VersionStatus / 100 == 3 ? QString::fromStdString(Site.Url(VersionQuery)) : "");
    auto Program = StartProgram();
    TModalAnswers Answers;
    // Only a row that expects the box queues an OK, and Seen must then hold exactly that one text.
    if (!Shown.isEmpty()) Answers.ThenOk();
    Program->frmMain->Checkforupdate1->trigger();
    QCOMPARE(Answers.Seen, Shown.isEmpty() ? QStringList() : QStringList({Shown}));
    QCOMPARE(static_cast<int>(Site.Requests().size()), Requests);
    // The order matters: the test page is asked for first, and the version query only after it.
    if (Requests > 0) QCOMPARE(QString::fromStdString(Site.Requests()[0].Target), QString(TestPage));
    if (Requests > 1) QCOMPARE(QString::fromStdString(Site.Requests()[1].Target), QString(VersionQuery));
  }

  void nobodyListening() {
    TManagerMachine Machine;
    // The port is free, so nobody listens; a refused connection must end the check without a box.
    Machine.SetRegistryText(UpdateSiteValue, "http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort()));
    auto Program = StartProgram();
    TModalAnswers Answers;
    Program->frmMain->Checkforupdate1->trigger();
    QVERIFY(Answers.Seen.isEmpty());
  }

  void offlineDialOnDemand_data() {
    QTest::addColumn<QString>("Connection");
    QTest::addColumn<int>("Dials");
    QTest::newRow("name not listed") << "office" << 0;   // names compare case-sensitively
    QTest::newRow("listed") << "Office" << 1;
  }

  void offlineDialOnDemand() {
    QFETCH(QString, Connection);
    // Dial-up is simulated here; the phone book entry below is the only connection it knows.
    TManagerMachine Machine("rasapi_sim");
    // The line takes long to come up: the check sees the machine still offline.
    Machine.Ras.WritePhoneBook("system.pbk", nlohmann::json::array({dialtest::SimEntry("Office", 60000)}));
    testkit::HttpTestServer Site;
    Machine.SetRegistryText(UpdateSiteValue, Site.Url(""));
    Machine.SetOnline(false);
    auto Program = StartProgram();
    TMemTable& Settings = Program->DmInOut->dbSystem;
    // The system row is put in edit mode before its fields are set, and the program reads these
    // settings when the check runs.
    Settings.Edit();
    Settings.FieldByName("RASEnabled").SetAsBoolean(true);
    Settings.FieldByName("RASConnection").SetAsString(Connection.toStdString());
    TModalAnswers Answers;
    Program->frmMain->Checkforupdate1->trigger();
    QVERIFY(Answers.Seen.isEmpty());
    QVERIFY(Site.Requests().empty());
    int Dials = 0;
    // rfind with position 0 is a prefix test, so only calls whose names start with "RasDial" are
    // counted.
    for (const std::string& Call : Machine.Ras.Calls())
      if (Call.rfind("RasDial", 0) == 0) ++Dials;
    // Compares Dials with the row's "Dials" column: one dial for the listed name, none otherwise.
    QTEST(Dials, "Dials");
    // The 60-second dial is still held; releasing it and waiting lets it finish before the machine
    // goes out of scope.
    Machine.Ras.ReleaseDials();
    QVERIFY(Machine.Ras.WaitForDials());
  }
};

// Hands the suite to the runner as a plain QObject.
std::unique_ptr<QObject> MakeUpdateCheckTest() { return std::make_unique<TUpdateCheckTest>(); }

#include "UpdateCheckTest.moc"

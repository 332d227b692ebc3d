// The update check from the tray menu against a loopback HTTP server: every
// silent path (offline, dial-up name not listed, wrong or padded test answer,
// redirect, error status, nobody listening) and the "latest version" box. The
// new-version window is tested in the browser suite.
#include <QMessageBox>
#include <QTest>

#include "HttpTestServer.h"
#include "ManagerFixture.h"
#include "ManagerSuites.h"
#include "config/DataModInOut.h"
#include "manager/FormMain.h"
#include "manager/ManagerProgram.h"
#include "manager/UpdateSite.h"
#include "support/Loopback.h"

using namespace mgrtest;

namespace {

const char TestPage[] = "/Torvane/TestConnection.html";
const char VersionQuery[] = "/Torvane/TestVersion.asp?version=1.00";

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

  void silentOrLatest_data() {
    QTest::addColumn<bool>("Online");
    QTest::addColumn<QString>("TestStatus");
    QTest::addColumn<QString>("TestHeaders");
    QTest::addColumn<QString>("TestBody");
    QTest::addColumn<QString>("VersionStatus");
    QTest::addColumn<QString>("VersionBody");
    QTest::addColumn<int>("Requests");
    QTest::addColumn<QString>("Shown");
    const QString Ok = "200 OK", Plain = "Content-Type: text/html\r\n", Good = "<html>OK</html>";
    QTest::newRow("latest") << true << Ok << Plain << Good << Ok << "1.00" << 2
                            << "You are currently using the latest version of Torvane.";
    QTest::newRow("offline") << false << Ok << Plain << Good << Ok << "1.00" << 0 << "";
    QTest::newRow("wrong test answer") << true << Ok << Plain << "<html>ok</html>" << Ok << "1.00" << 1 << "";
    QTest::newRow("trailing line break") << true << Ok << Plain << "<html>OK</html>\r\n" << Ok << "1.00" << 1 << "";
    QTest::newRow("leading blank") << true << Ok << Plain << " <html>OK</html>" << Ok << "1.00" << 1 << "";
    QTest::newRow("test page redirected")
        << true << "302 Found" << "Location: http://127.0.0.1:1/Torvane/TestConnection.html\r\n" << Good << Ok
        << "1.00" << 1 << "";
    QTest::newRow("test page error status") << true << "500 Internal Server Error" << Plain << Good << Ok << "1.00"
                                            << 1 << "";
    QTest::newRow("version query redirected") << true << Ok << Plain << Good << "301 Moved Permanently" << "1.00"
                                              << 2 << "";
    QTest::newRow("version not found") << true << Ok << Plain << Good << "404 Not Found" << "1.00" << 2 << "";
  }

  void silentOrLatest() {
    QFETCH(bool, Online);
    QFETCH(QString, TestStatus);
    QFETCH(QString, TestHeaders);
    QFETCH(QString, TestBody);
    QFETCH(QString, VersionStatus);
    QFETCH(QString, VersionBody);
    QFETCH(int, Requests);
    QFETCH(QString, Shown);
    TManagerMachine Machine;
    testkit::HttpTestServer Site;
    Machine.SetRegistryText(UpdateSiteValue, Site.BaseUrl());
    Machine.SetOnline(Online);
    Site.Answer(TestPage, TestStatus.toStdString(), TestHeaders.toStdString(), TestBody.toStdString());
    const std::string Location = VersionStatus.startsWith("30") ? "Location: /elsewhere\r\n" : "";
    Site.Answer(VersionQuery, VersionStatus.toStdString(), Location, VersionBody.toStdString());
    auto Program = StartProgram();
    TModalAnswers Answers;
    if (!Shown.isEmpty()) Answers.ThenOk();
    Program->frmMain->Checkforupdate1->trigger();
    QCOMPARE(Answers.Seen, Shown.isEmpty() ? QStringList() : QStringList({Shown}));
    QCOMPARE(static_cast<int>(Site.Requests().size()), Requests);
    if (Requests > 0) QCOMPARE(QString::fromStdString(Site.Requests()[0]), QString(TestPage));
    if (Requests > 1) QCOMPARE(QString::fromStdString(Site.Requests()[1]), QString(VersionQuery));
  }

  void nobodyListening() {
    TManagerMachine Machine;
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
    TManagerMachine Machine("rasapi_sim");
    // The line takes long to come up: the check sees the machine still offline.
    Machine.Ras.WritePhoneBook("system.pbk", nlohmann::json::array({dialtest::SimEntry("Office", 60000)}));
    testkit::HttpTestServer Site;
    Machine.SetRegistryText(UpdateSiteValue, Site.BaseUrl());
    Machine.SetOnline(false);
    auto Program = StartProgram();
    TMemTable& Settings = Program->DmInOut->dbSystem;
    Settings.Edit();
    Settings.FieldByName("RASEnabled").SetAsBoolean(true);
    Settings.FieldByName("RASConnection").SetAsString(Connection.toStdString());
    TModalAnswers Answers;
    Program->frmMain->Checkforupdate1->trigger();
    QVERIFY(Answers.Seen.isEmpty());
    QVERIFY(Site.Requests().empty());
    int Dials = 0;
    for (const std::string& Call : Machine.Ras.Calls())
      if (Call.rfind("RasDial", 0) == 0) ++Dials;
    QTEST(Dials, "Dials");
    Machine.Ras.ReleaseDials();
    QVERIFY(Machine.Ras.WaitForDials());
  }
};

std::unique_ptr<QObject> MakeUpdateCheckTest() { return std::make_unique<TUpdateCheckTest>(); }

#include "UpdateCheckTest.moc"

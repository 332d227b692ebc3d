// Runs the desktop manager's behaviour suites: with a suite's name as the first
// argument only that one (ctest runs each as a test of its own), else all of them.
// Widgets draw on the offscreen platform unless a display is asked for.
#include <QApplication>
#include <QTest>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "ManagerSuites.h"

int main(int Argc, char** Argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The update check must never leave the machine: no proxy from the environment.
  for (const char* Name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(Name);
  QApplication App(Argc, Argv);
  QApplication::setQuitOnLastWindowClosed(false);

  const std::map<std::string, std::function<std::unique_ptr<QObject>()>> Suites = ManagerSuites();
  std::string Only;
  int First = 1;
  if (Argc > 1 && Suites.count(Argv[1])) Only = Argv[First++];
  // QTest sees the program name and the remaining arguments.
  std::vector<char*> Rest{Argv[0]};
  for (int I = First; I < Argc; ++I) Rest.push_back(Argv[I]);
  int Status = 0;
  for (const auto& [Name, Make] : Suites) {
    if (!Only.empty() && Name != Only) continue;
    auto Suite = Make();
    Status |= QTest::qExec(Suite.get(), static_cast<int>(Rest.size()), Rest.data());
  }
  return Status;
}

// The behaviour suites of the desktop manager, by name, for the test program's main.
#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <string>

// Each factory builds a fresh QTest suite object; main calls it only for the suites it runs, so a
// suite left out by name is never constructed.
std::unique_ptr<QObject> MakeMainWindowTest();
std::unique_ptr<QObject> MakeDialogsTest();
std::unique_ptr<QObject> MakeUpdateCheckTest();
std::unique_ptr<QObject> MakeSignInTest();
std::unique_ptr<QObject> MakeCheckAccountTest();
std::unique_ptr<QObject> MakeSignInFlowTest();
std::unique_ptr<QObject> MakeKeepingTest();
std::unique_ptr<QObject> MakeProgressTest();
std::unique_ptr<QObject> MakeLayoutTest();

// The keys are the names main accepts as its first argument; because std::map orders by key, main
// runs the suites alphabetically (CheckAccount first, UpdateCheck last), not in the order listed
// here.
inline std::map<std::string, std::function<std::unique_ptr<QObject>()>> ManagerSuites() {
  return {{"MainWindow", MakeMainWindowTest}, {"Dialogs", MakeDialogsTest}, {"UpdateCheck", MakeUpdateCheckTest},
          {"SignIn", MakeSignInTest}, {"CheckAccount", MakeCheckAccountTest},
          {"SignInFlow", MakeSignInFlowTest}, {"Keeping", MakeKeepingTest}, {"Progress", MakeProgressTest},
          {"Layout", MakeLayoutTest}};
}

/*
 * Shows failures in a critical box over the active window. RunGuarded turns any exception,
 * std::exception or not, into that box and a false result.
 */
#include "manager/ErrorBox.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>

void ShowErrorBox(const std::string& Message) {
  QMessageBox::critical(QApplication::activeWindow(), QStringLiteral("Torvane"), QString::fromStdString(Message));
}

bool RunGuarded(const std::function<void()>& Action) {
  try {
    Action();
    return true;
  } catch (const std::exception& Error) {
    ShowErrorBox(Error.what());
  } catch (...) {
    ShowErrorBox("Unknown error");
  }
  return false;
}

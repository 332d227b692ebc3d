/*
 * Scans every QLabel in Control's window for one whose buddy is Control and returns its cleaned
 * text; a label whose text cleans to nothing is passed over.
 */
#include "manager/ControlLabel.h"

#include <QLabel>
#include <QWidget>

QString ControlLabel(const QWidget& Control, const QString& Fallback) {
  for (const QLabel* Label : Control.window()->findChildren<QLabel*>()) {
    if (Label->buddy() != &Control) continue;
    QString Text = Label->text();
    // "&&" is a shown "&"; a single "&" marks the shortcut.
    Text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    // For example "Save && &Quit:" becomes "Save & Quit".
    Text.remove(u'&');
    Text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    Text = Text.trimmed();
    if (Text.endsWith(u':')) Text.chop(1);
    if (!Text.isEmpty()) return Text;
  }
  return Fallback;
}

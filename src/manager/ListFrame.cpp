/*
 * Styles the list through a style sheet whose selector is the list's own class name, so the rule
 * matches the list itself.
 */
#include "manager/ListFrame.h"

#include <QAbstractScrollArea>

void KeepFrameWhole(QAbstractScrollArea& List) {
  List.setStyleSheet(QStringLiteral("%1 { border: 1px solid palette(mid); background: palette(base); }")
                         .arg(QString::fromLatin1(List.metaObject()->className())));
}

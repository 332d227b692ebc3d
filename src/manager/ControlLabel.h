// The name a user knows a control by: the text of the label that stands for it (the
// label whose buddy it is, also a form row's label), without its shortcut mark and a
// trailing colon. A refusal names this, not the table column behind the control.
#pragma once

#include <QString>

class QWidget;

// The label's text; Fallback when no label stands for Control.
QString ControlLabel(const QWidget& Control, const QString& Fallback);

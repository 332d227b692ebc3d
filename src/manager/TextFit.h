// Widths that let a text show whole in a control, measured with the control's own
// font and style, so they hold at any font size and scaling.
#pragma once

class QLineEdit;

// Makes Edit at least as wide as its placeholder text needs, now and whenever its
// font or style changes (call it again after the placeholder changes).
void FitPlaceholder(QLineEdit& Edit);

// The width Edit's placeholder has to show in, at Edit's present size.
int PlaceholderRoom(const QLineEdit& Edit);

// Widths that let a text show whole in a control, measured with the control's own
// font, so they hold at any font size and scaling.
#pragma once

class QLineEdit;

// Makes Edit at least as wide as its placeholder text (called again after the
// placeholder changes).
void FitPlaceholder(QLineEdit& Edit);

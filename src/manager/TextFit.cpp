#include "manager/TextFit.h"

#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>

void FitPlaceholder(QLineEdit& Edit) {
  QStyleOptionFrame Option;
  Option.initFrom(&Edit);
  Option.lineWidth = Edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &Option, &Edit);
  const QMargins Margins = Edit.textMargins();
  // The text's advance, the box's own margins (Qt keeps 2 px on either side of the
  // text) and its frame.
  const int Text = Edit.fontMetrics().horizontalAdvance(Edit.placeholderText()) + Margins.left() + Margins.right() + 4;
  const QSize Needed =
      Edit.style()->sizeFromContents(QStyle::CT_LineEdit, &Option, QSize(Text, Edit.fontMetrics().height()), &Edit);
  Edit.setMinimumWidth(Needed.width());
}

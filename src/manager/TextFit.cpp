#include "manager/TextFit.h"

#include <QEvent>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVariant>

namespace {

// The room a line edit's placeholder has: its contents rectangle as the style gives
// it, less the text margins and the 2 pixels QLineEdit keeps on either side.
int Room(const QLineEdit& Edit, int Width) {
  QStyleOptionFrame Option;
  Option.initFrom(&Edit);
  Option.rect.setWidth(Width);
  Option.lineWidth = Edit.hasFrame() ? Edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &Option, &Edit) : 0;
  const QRect Contents = Edit.style()->subElementRect(QStyle::SE_LineEditContents, &Option, &Edit);
  return Contents.width() - Edit.textMargins().left() - Edit.textMargins().right() - 4;
}

void Fit(QLineEdit& Edit) {
  const int Needed = Edit.fontMetrics().horizontalAdvance(Edit.placeholderText());
  // The style's frame and margins do not grow with the width: measure them once.
  const int Frame = 1000 - Room(Edit, 1000);
  Edit.setMinimumWidth(Needed + Frame + 1);
}

// Measures again when the font or the style changes (a desktop's font comes with the
// style's polish, after the box was made).
class TPlaceholderFit : public QObject {
 public:
  explicit TPlaceholderFit(QLineEdit& Edit) : QObject(&Edit) { Edit.installEventFilter(this); }
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    const auto Type = Event->type();
    if (Type == QEvent::Polish || Type == QEvent::FontChange || Type == QEvent::StyleChange)
      Fit(static_cast<QLineEdit&>(*Watched));
    return false;
  }
};

}  // namespace

void FitPlaceholder(QLineEdit& Edit) {
  // One watcher per box, however often the placeholder changes.
  const char* const Watched = "torvanePlaceholderFit";
  if (!Edit.property(Watched).toBool()) {
    new TPlaceholderFit(Edit);
    Edit.setProperty(Watched, true);
  }
  Fit(Edit);
}

int PlaceholderRoom(const QLineEdit& Edit) { return Room(Edit, Edit.width()); }

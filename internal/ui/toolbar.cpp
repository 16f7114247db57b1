#include "internal/ui/toolbar.hpp"

#include <QCursor>
#include <QEvent>
#include <QPointer>

namespace velmoras::ui {

void setImportance(QPushButton* button, Importance importance) {
  static const char* const names[] = {"medium", "high", "danger"};
  button->setProperty("importance", QString::fromLatin1(names[static_cast<int>(importance)]));
  button->setPalette(QPalette());  // back to the inherited colours
  if (importance == Importance::Medium) return;
  // Disabled, every button looks alike: only the active colours change.
  QPalette palette = button->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    const bool high = importance == Importance::High;
    palette.setColor(group, QPalette::Button,
                     high ? palette.color(group, QPalette::Highlight) : QColor(0xc0, 0x1c, 0x28));
    palette.setColor(group, QPalette::ButtonText,
                     high ? palette.color(group, QPalette::HighlightedText) : QColor(Qt::white));
  }
  button->setPalette(palette);
}

actionButton::actionButton(const QString& label, const QIcon& icon, std::function<void()> tapped,
                           std::function<void()> hoverIn, std::function<void()> hoverOut, QWidget* parent)
    : QPushButton(icon, label, parent), onHoverIn(std::move(hoverIn)), onHoverOut(std::move(hoverOut)) {
  // Disabled widgets get no enter/leave events unless they track hovering.
  setAttribute(Qt::WA_Hover, true);
  if (tapped) {
    connect(this, &QPushButton::clicked, this, [this, fn = std::move(tapped)] {
      QPointer<actionButton> self(this);  // the action may take the window down
      tapping_ = true;
      fn();
      if (self) tapping_ = false;
    });
  }
}

bool actionButton::event(QEvent* e) {
  // Hover events reach a disabled button too, unlike enterEvent/leaveEvent.
  switch (e->type()) {
    case QEvent::HoverEnter:
      if (onHoverIn) onHoverIn();
      break;
    case QEvent::HoverLeave:
      // A dialog that the tap opens over the window takes the pointer from
      // the button without it moving, inside the tap itself: the tap text
      // stays until the pointer really is elsewhere.
      if (tapping_ && window() != nullptr) {
        if (!awaitingUnblock_) window()->installEventFilter(this);
        awaitingUnblock_ = true;
        break;
      }
      if (onHoverOut) onHoverOut();
      break;
    default:
      break;
  }
  return QPushButton::event(e);
}

bool actionButton::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::WindowUnblocked && awaitingUnblock_) {
    awaitingUnblock_ = false;
    watched->removeEventFilter(this);
    // Still over the button, it is entered again; anywhere else, it was left.
    if (!underPointer() && onHoverOut) onHoverOut();
  }
  return QPushButton::eventFilter(watched, e);
}

bool actionButton::underPointer() const {
  return isVisible() && rect().contains(mapFromGlobal(QCursor::pos()));
}

topBarTabsLayout::~topBarTabsLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

QLayoutItem* topBarTabsLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

QSize topBarTabsLayout::minimumSize() const {
  if (items_.isEmpty()) return {0, 0};
  QSize tabsMin = items_[0]->minimumSize();
  if (items_.size() < 2 || items_[1] == nullptr) return tabsMin;
  // The buttons lie over the tab strip: the larger of the two, not their sum.
  return tabsMin.expandedTo(items_[1]->minimumSize());
}

QSize topBarTabsLayout::sizeHint() const {
  if (items_.isEmpty()) return {0, 0};
  QSize hint = items_[0]->sizeHint();
  if (items_.size() >= 2 && items_[1] != nullptr) hint = hint.expandedTo(items_[1]->minimumSize());
  return hint;
}

void topBarTabsLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  if (items_.isEmpty()) return;
  items_[0]->setGeometry(rect);
  if (items_.size() < 2 || items_[1] == nullptr) return;
  const QSize m = items_[1]->minimumSize();
  items_[1]->setGeometry(QRect(rect.x() + rect.width() - m.width(), rect.y(), m.width(), m.height()));
}

actionButton* newActionButton(const QString& label, const QIcon& icon, std::function<void()> tapped,
                              std::function<void()> hoverIn, std::function<void()> hoverOut) {
  return new actionButton(label, icon, std::move(tapped), std::move(hoverIn), std::move(hoverOut));
}

}  // namespace velmoras::ui

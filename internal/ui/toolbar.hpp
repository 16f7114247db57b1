#pragma once

#include <QLayout>
#include <QList>
#include <QPushButton>
#include <functional>

namespace velmoras::ui {

// A push button that reports the pointer entering and leaving it, also while
// it is disabled, so a disabled action can still explain itself.
class actionButton : public QPushButton {
 public:
  actionButton(const QString& label, const QIcon& icon, std::function<void()> tapped,
               std::function<void()> hoverIn, std::function<void()> hoverOut, QWidget* parent = nullptr);

  std::function<void()> onHoverIn;
  std::function<void()> onHoverOut;

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  bool underPointer() const;
  bool tapping_ = false;           // inside our own tap handler
  bool awaitingUnblock_ = false;  // left for a dialog the tap opened
};

// Lays the tab container over the whole area and the second item (the top-bar
// buttons) at its minimum size in the top-right corner, above the tab strip.
class topBarTabsLayout : public QLayout {
 public:
  explicit topBarTabsLayout(QWidget* parent = nullptr) : QLayout(parent) {}
  ~topBarTabsLayout() override;

  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  QList<QLayoutItem*> items_;
};

// How much a button stands out: the style's own look, the accent colour, or
// red for an action that cannot be taken back.
enum class Importance { Medium, High, Danger };
// Colours `button` and names its importance in its "importance" property.
void setImportance(QPushButton* button, Importance importance);

actionButton* newActionButton(const QString& label, const QIcon& icon, std::function<void()> tapped,
                              std::function<void()> hoverIn, std::function<void()> hoverOut);

}  // namespace velmoras::ui

#pragma once

#include <QStringList>
#include <QTextEdit>
#include <QWidget>
#include <functional>

class QButtonGroup;

namespace velmoras::ui {

class App;

// A required choice among a few texts, laid out in a row: one option is
// always selected.
class RadioGroup : public QWidget {
 public:
  explicit RadioGroup(const QStringList& options, QWidget* parent = nullptr);

  QString Selected() const;
  void SetSelected(const QString& option);
  // Called with the newly selected option.
  std::function<void(const QString&)> OnChanged;

 private:
  QButtonGroup* group_;
  QStringList options_;
};

// A line of read-only text that wraps anywhere, between any two characters,
// so a long path breaks at the edge instead of widening the window. It is as
// tall as its text and looks like a label.
class ResultLine : public QTextEdit {
 public:
  explicit ResultLine(QWidget* parent = nullptr);

  QString text() const { return toPlainText(); }
  void setText(const QString& text);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void fitHeight();
};

// The Remaster tab: toolbar, explanation line, mode choice, log and result line.
QWidget* buildRemasterTab(App& app);

}  // namespace velmoras::ui

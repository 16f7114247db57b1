#pragma once

#include <QStringList>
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

// The Remaster tab: toolbar, explanation line, mode choice, log and result line.
QWidget* buildRemasterTab(App& app);

}  // namespace velmoras::ui

#pragma once

// Helpers of the widget tests: finding the dialogs a test opened and driving them.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace velmoras::testsupport {

// Keeps the preference store and XDG_CONFIG_HOME in a temporary directory for
// the whole program, so the user's own settings are never read or written. Register it with
// testing::AddGlobalTestEnvironment.
class PrivateSettings : public testing::Environment {
 public:
  explicit PrivateSettings(std::string program) : program_(std::move(program)) {}
  void SetUp() override;
  void TearDown() override;
  static std::string Dir();

 private:
  std::string program_;
  static inline std::unique_ptr<TempDir> dir_;
};

// Deletes the widgets whose deletion is pending (closed dialogs).
void FlushDeletes();

// The shown top-level windows with this object name.
template <class T = QWidget>
std::vector<T*> Shown(const char* name) {
  std::vector<T*> found;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QLatin1String(name) && w->isVisible()) {
      if (auto* t = qobject_cast<T*>(w)) found.push_back(t);
    }
  }
  return found;
}

// The one shown window with this object name; null when there is none or more.
template <class T = QDialog>
T* ShownOne(const char* name) {
  auto found = Shown<T>(name);
  return found.size() == 1 ? found.front() : nullptr;
}

// The button of a dialog's button box with this role.
QAbstractButton* DialogButton(QDialog* d, QDialogButtonBox::ButtonRole role);

// Types `text` into the dialog's line edit of this object name.
void TypeInto(QDialog* d, const char* entry, const QString& text);
// The label of each form row, "" for a row without one.
QStringList FormRowLabels(QDialog* d);

// The texts of the shown message boxes with this object name
// ("errorDialog", "infoDialog", "confirmDialog").
QStringList MessageTexts(const char* name);
// Their titles.
QStringList MessageTitles(const char* name);
// Answers the shown confirmation with Yes or No.
bool AnswerConfirm(bool yes);
// Closes every shown message box.
void CloseMessageBoxes();

}  // namespace velmoras::testsupport

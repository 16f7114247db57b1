/*
 * Helpers that let widget tests drive Qt dialogs. PrivateSettings points QSettings and
 * XDG_CONFIG_HOME at a temporary directory before any test runs. The rest find shown dialogs and
 * message boxes by object name, fill or click them, and flush pending deletions so closed dialogs
 * are gone before the next look.
 */
#include "tests/support/widgets.hpp"

#include <QCoreApplication>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <cstdlib>

namespace velmoras::testsupport {

void PrivateSettings::SetUp() {
  dir_ = std::make_unique<TempDir>();
  // QSettings built without arguments take their file name from these two names, under the path
  // set below.
  QCoreApplication::setOrganizationName(QStringLiteral("velmoras-test"));
  QCoreApplication::setApplicationName(QString::fromStdString(program_));
  // The user's configuration directory, where the community settings live and
  // where the program finds its preference store; QSettings is told the same.
  const std::string config = *dir_ / "config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // Both formats, so code that picks IniFormat lands in the same directory.
  for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
    QSettings::setPath(format, QSettings::UserScope, QString::fromStdString(config));
  }
}

// Removes the directory with every setting written there.
void PrivateSettings::TearDown() { dir_.reset(); }

std::string PrivateSettings::Dir() { return dir_->Path(); }

// Delivers the deleteLater requests now, without running the event loop.
void FlushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

QAbstractButton* DialogButton(QDialog* d, QDialogButtonBox::ButtonRole role) {
  auto* box = d->findChild<QDialogButtonBox*>();
  if (box == nullptr) return nullptr;
  for (auto* b : box->buttons()) {
    // With several buttons of one role, the first in the box's order is returned.
    if (box->buttonRole(b) == role) return b;
  }
  return nullptr;
}

void TypeInto(QDialog* d, const char* entry, const QString& text) {
  auto* e = d->findChild<QLineEdit*>(QLatin1String(entry));
  // On failure gtest returns from this helper only; the calling test goes on.
  ASSERT_NE(e, nullptr) << entry;
  e->setText(text);
}

QStringList FormRowLabels(QDialog* d) {
  QStringList labels;
  auto* form = d->findChild<QFormLayout*>();
  if (form == nullptr) return labels;
  for (int row = 0; row < form->rowCount(); ++row) {
    auto* item = form->itemAt(row, QFormLayout::LabelRole);
    auto* label = item != nullptr ? qobject_cast<QLabel*>(item->widget()) : nullptr;
    // A row without a label, or with a label widget that is not a QLabel, adds "", so the list
    // index matches the row.
    labels << (label != nullptr ? label->text() : QString());
  }
  return labels;
}

QStringList MessageTexts(const char* name) {
  QStringList texts;
  for (auto* box : Shown<QMessageBox>(name)) texts << box->text();
  return texts;
}

QStringList MessageTitles(const char* name) {
  QStringList titles;
  for (auto* box : Shown<QMessageBox>(name)) titles << box->windowTitle();
  return titles;
}

bool AnswerConfirm(bool yes) {
  // Null when no confirmation is shown or several are, so false is returned then.
  auto* box = ShownOne<QMessageBox>("confirmDialog");
  if (box == nullptr) return false;
  box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
  return true;
}

void CloseMessageBoxes() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // Only visible boxes are rejected, as if cancelled; the flush below deletes those that close
    // themselves.
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) box->reject();
  }
  FlushDeletes();
}

}  // namespace velmoras::testsupport

#pragma once

// The application window with stand-in outside programs, for the widget tests
// of internal/ui. Header only: it needs the ui library, which the support
// library does not link.

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/process.hpp"
#include "internal/ui/app.hpp"
#include "internal/ui/log_view.hpp"
#include "internal/ui/tab_remaster.hpp"
#include "tests/support/support.hpp"
#include "tests/support/widgets.hpp"

namespace velmoras::testsupport {

// First on PATH, in a directory of their own:
// - dizezud: records each call but `version` in rec/calls ("args: ..." and
//   "passphrase: ..." from DIZEZUD_LUKS_PASSPHRASE), then runs the stand-in.
//   While rec/hold exists it waits (after writing rec/held) until rec/release
//   appears; rec/exit holds a STANDIN_EXIT value for it.
// - sudo: records its arguments in rec/sudo; `-n true` succeeds while
//   rec/sudo-ok exists; with -S it records the password line; then runs the
//   command as it is (the tests run as root).
// - pkexec: records its arguments in rec/pkexec and runs the command.
// - xdg-open: records its arguments in rec/xdg-open and its user ID in
//   rec/xdg-open-uid.
// As root the program runs the opener and the recipe tool as the target user,
// so the stand-ins are open to every user and rec/ takes anyone's records.
class StandIns {
 public:
  explicit StandIns(bool withTool = true) {
    ::chmod(bin.Path().c_str(), 0755);
    ::chmod(rec.Path().c_str(), 01777);
    WriteScript(bin / "sudo", "rec=" + rec.Path() + R"(
printf 'sudo' >>"$rec/sudo"; printf ' %s' "$@" >>"$rec/sudo"; printf '\n' >>"$rec/sudo"
if [ "$1" = -n ]; then [ -e "$rec/sudo-ok" ]; exit $?; fi
if [ "$1" = -S ]; then IFS= read -r pw; printf 'password:%s\n' "$pw" >>"$rec/sudo"; shift 3; fi
exec "$@"
)");
    WriteScript(bin / "pkexec", "rec=" + rec.Path() + R"(
printf 'pkexec' >>"$rec/pkexec"; printf ' %s' "$@" >>"$rec/pkexec"; printf '\n' >>"$rec/pkexec"
exec "$@"
)");
    WriteScript(bin / "xdg-open", "rec=" + rec.Path() + R"(
id -u >>"$rec/xdg-open-uid"
printf '%s\n' "$*" >>"$rec/xdg-open"
)");
    if (withTool) InstallTool();
  }

  // The recording wrapper around the stand-in remaster tool.
  void InstallTool() {
    WriteScript(ToolPath(), "rec=" + rec.Path() + R"(
if [ "$1" != version ]; then
  { printf 'args:'; printf ' %s' "$@"; printf '\n'
    printf 'passphrase:%s\n' "${DIZEZUD_LUKS_PASSPHRASE-(unset)}"; } >>"$rec/calls"
  if [ -e "$rec/hold" ]; then
    : >"$rec/held"
    while [ ! -e "$rec/release" ]; do sleep 0.01; done
  fi
  if [ -e "$rec/exit" ]; then STANDIN_EXIT=$(cat "$rec/exit"); export STANDIN_EXIT; fi
fi
exec )" + SourceDir() + "/standins/dizezud \"$@\"\n");
  }

  // Takes these programs off PATH: their stand-ins go, and the system's own
  // directories are reached through a directory of links without them.
  void HideSystem(const std::vector<std::string>& names) {
    namespace fs = std::filesystem;
    for (const auto& name : names) fs::remove(bin / name);
    for (const char* dir : {"/usr/bin", "/bin"}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        if (fs::exists(fs::symlink_status(system / name))) continue;
        fs::create_symlink(e.path(), system / name);
      }
    }
    ::setenv("PATH", (bin.Path() + ":" + system.Path()).c_str(), 1);
  }

  std::string ToolPath() const { return bin / "dizezud"; }
  // A recorded file; "" when nothing was recorded.
  std::string Recorded(const std::string& name) const { return Exists(rec / name) ? ReadFile(rec / name) : ""; }
  void Set(const std::string& name, const std::string& content = "") { WriteFile(rec / name, content); }

  TempDir bin;
  TempDir rec;
  TempDir system;  // filled by HideSystem
  ScopedEnv path{"PATH", bin.Path() + ":/usr/bin:/bin"};
};

// The application built as Run builds it, shown, with the stand-ins first on
// PATH and the effective user ID pretended.
class AppHarness {
 public:
  explicit AppHarness(bool withTool = true, uid_t uid = 0) : tools(withTool) {
    platform::SetEffectiveUIDForTesting(uid);
    app = ui::buildApp(qApp, QByteArray());
    app->win->show();
  }
  ~AppHarness() {
    WaitIdle();
    CloseMessageBoxes();
    app.reset();
    FlushDeletes();
    platform::SetEffectiveUIDForTesting(std::nullopt);
  }
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  bool Busy() {
    std::lock_guard lock(app->busyMu);
    return app->isBusy;
  }
  // Waits for the running operation's completion to have run.
  bool WaitIdle() { return WaitUntil([&] { return !Busy(); }); }
  std::string Log() { return app->logView->Text(); }
  std::string Result() { return app->result->text().toStdString(); }
  // The explanation line once the posted texts have been applied.
  std::string Explanation() {
    QCoreApplication::processEvents();
    return app->explanationLabel->text().toStdString();
  }
  // Waits for the offer to install the tools that start-up makes when the
  // remaster tool is missing, and declines it.
  bool DeclineStartupOffer() {
    QMessageBox* offer = nullptr;
    bool shown = WaitUntil([&] {
      for (auto* box : Shown<QMessageBox>("confirmDialog")) {
        if (box->windowTitle() == QLatin1String("velmoras-narvels CLI not found")) offer = box;
      }
      return offer != nullptr;
    });
    if (!shown) return false;
    offer->button(QMessageBox::No)->click();
    FlushDeletes();
    return true;
  }
  // The shown message box of this kind ("errorDialog", "infoDialog",
  // "confirmDialog") whose text is `text`; null when there is none.
  static QMessageBox* Message(const char* kind, const QString& text) {
    for (auto* box : Shown<QMessageBox>(kind)) {
      if (box->text() == text) return box;
    }
    return nullptr;
  }

  StandIns tools;
  std::unique_ptr<ui::App> app;
};

}  // namespace velmoras::testsupport

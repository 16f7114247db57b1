// The actions that prepare a privileged run: Cook (the recipe browser, after
// the first download of the collection) and Boot ISO.
#include <unistd.h>

#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>
#include <cerrno>
#include <climits>

#include "internal/dizezud/iso.hpp"
#include "internal/kettrin/download.hpp"
#include "internal/kettrin/root.hpp"
#include "internal/platform/fsutil.hpp"
#include "internal/platform/process.hpp"
#include "internal/ui/app.hpp"
#include "internal/ui/background.hpp"
#include "internal/ui/dialog_kettrin.hpp"
#include "internal/ui/dialogs.hpp"
#include "internal/ui/icons.hpp"
#include "internal/ui/log_view.hpp"

namespace velmoras::ui {

namespace {

// Shorthand for every message built below; fromStdString reads the bytes as UTF-8.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// The download's dialog: no buttons, and the user cannot close it. Quitting
// closes every window first and gives up when one refuses, so a close that
// does not come from the window system is taken.
class DownloadDialog : public QDialog {
 public:
  using QDialog::QDialog;
  // Empty, so Escape and any other reject do nothing. Only the accept in the completion callback
  // ends the dialog.
  void reject() override {}

 protected:
  void closeEvent(QCloseEvent* e) override { e->setAccepted(!e->spontaneous()); }
};

// The caller does not own the returned dialog. It deletes itself once finished is emitted, and
// otherwise goes with its parent.
QDialog* showDownloadDialog(QWidget* parent) {
  auto* d = new DownloadDialog(parent);
  d->setObjectName(QStringLiteral("downloadDialog"));
  d->setWindowTitle(QStringLiteral("Downloading Kettrin Recipes"));
  d->setWindowIcon(themeIcon("folder-download", QStyle::SP_ArrowDown));
  // Only the title hint is set under CustomizeWindowHint, so the frame offers no close, minimise
  // or maximise button.
  d->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  auto* msg = new QLabel(QStringLiteral(
      "The kettrin recipes directory (~/.kettrin) is missing or empty.\n\nDownloading recipes repository…"));
  msg->setObjectName(QStringLiteral("downloadMessage"));
  msg->setTextFormat(Qt::PlainText);
  msg->setWordWrap(true);
  auto* prog = new QProgressBar;
  prog->setRange(0, 0);  // indeterminate
  prog->setAccessibleName(QStringLiteral("Downloading"));
  prog->setTextVisible(false);
  auto* content = new QVBoxLayout(d);
  content->setContentsMargins(12, 12, 12, 12);
  content->addWidget(msg);
  content->addWidget(prog);
  content->addStretch(1);
  QObject::connect(d, &QDialog::finished, d, &QObject::deleteLater);
  d->resize(450, 160);
  // Not modal: the main window's close request and Quit must still reach it,
  // so that quitting during the download ends the program at once.
  d->setWindowModality(Qt::NonModal);
  d->show();
  return d;
}

// readlink does not add a terminating null, so the string is built from the returned length; one
// byte of the buffer is left spare.
platform::Result<std::string> runningExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return platform::Fail(platform::Error::FromErrno(errno, "readlink /proc/self/exe"));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// Created on first use and then shared. The download worker and the browser's append callback hold
// the same instance, and each holder keeps it alive.
std::shared_ptr<DetachedLog> App::detachedLog() {
  if (!detachedLog_) detachedLog_ = std::make_shared<DetachedLog>(logView.get());
  return detachedLog_;
}

// run goes through runCommand, so privileged steps from the browser still get their confirmation
// and the busy rule.
void App::openRecipeBrowser(const std::string& kettrinPath, const std::string& kettrinRoot) {
  auto run = [this](const std::string& title, const std::string& executable, const std::vector<std::string>& args,
                    const std::string& confirmPrompt, const std::string& successMessage) {
    runCommand(title, executable, args, confirmPrompt, successMessage);
  };
  auto append = [log = detachedLog()](std::string_view text) { log->Append(text); };
  showCookDialog(win, kettrinPath, kettrinRoot, run, append);
}

void App::cookAction() {
  if (busyNow()) {
    showInfo(win, QStringLiteral("Busy"), QString::fromUtf8(kBusyText));
    return;
  }
  // Cook again while the first download runs shows that download: the
  // collection it is writing is not whole yet.
  if (auto* running = win->findChild<QDialog*>(QStringLiteral("downloadDialog")); running && running->isVisible()) {
    running->raise();
    running->activateWindow();
    return;
  }
  // Looked up on every call, so a kettrin installed since the last attempt is found.
  auto kettrinPath = platform::LookPath("kettrin");
  if (!kettrinPath) {
    // Accepting leads to repoAction, which asks its own install confirmation before anything runs.
    showConfirm(win, QStringLiteral("velmoras-kettrin CLI not found"),
                QStringLiteral("The kettrin command was not found in PATH.\n\nWould you like to install Velmoras Tools "
                               "(Dizezud & Kettrin) now?"),
                [this] { repoAction("add"); });
    return;
  }
  auto kettrinRoot = kettrin::GetKettrinRoot();
  if (!kettrinRoot) {
    showError(win, qs(kettrinRoot.error().Message()));
    return;
  }
  // With recipes already there the browser opens at once and the log is left untouched.
  if (!kettrin::IsKettrinDirMissingOrEmpty(*kettrinRoot)) {
    openRecipeBrowser(*kettrinPath, *kettrinRoot);
    return;
  }

  // Outside the busy rule: nothing is disabled, and quitting ends the download.
  QPointer<QDialog> d = showDownloadDialog(win);
  // Runs on the GUI thread, posted by the worker. accept emits finished, which deletes the dialog;
  // after that comes either the wrapped error or the browser.
  auto done = [this, d, path = *kettrinPath, root = *kettrinRoot](const platform::Status& err) {
    if (d) d->accept();
    if (err) {
      showError(win, qs(platform::Error::Wrap("failed to download recipes", *err).Message()));
      return;
    }
    openRecipeBrowser(path, root);
  };
  GuiPoster post(win);
  // Runs on a background thread after cookAction has returned, so it holds copies of everything it
  // uses.
  auto work = [log = detachedLog(), post, root = *kettrinRoot, done] {
    platform::Status err = kettrin::DownloadKettrin(root, [log](std::string_view text) { log->Append(text); });
    // Flushed before done is posted, so the download's output is in the log before the error or
    // the browser appears.
    log->Flush();
    post([done, err] { done(err); });
  };
  // If no thread starts, done runs here at once with an error and closes the dialog it just
  // opened.
  if (!startBackgroundTask(std::move(work))) done(platform::Error("cannot start a background thread"));
}

void App::grubAction() {
  if (!grubBoot.Detected) {
    showInfo(win, QStringLiteral("Boot ISO"), qs(grubBoot.Reason));
    return;
  }
  auto names = dizezud::ListISOs(kNest);
  if (!names) {
    showError(win, qs(names.error().Message()));
    return;
  }
  if (names->empty()) {
    showInfo(win, QStringLiteral("Boot ISO"), QStringLiteral("No ISO files found in ") + QString::fromLatin1(kNest));
    return;
  }
  // The picker calls back only with a chosen name; cancelling does nothing.
  showGRUBISOPickerDialog(win, kNest, *names, [this](const std::string& selectedName) {
    const std::string isoPath = platform::JoinPath(kNest, selectedName);
    // A set ownExecutable replaces the /proc/self/exe lookup.
    auto executable = ownExecutable ? ownExecutable() : runningExecutable();
    if (!executable) {
      showError(win, qs(executable.error().Message()));
      return;
    }
    // The program runs itself again with the tool path and ISO path. runCommand asks the prompt
    // and shows the custom success text in place of the default.
    runCommand("Boot ISO", *executable, {"--configure-narvels-grub", dizezudPath, isoPath},
               "Use this ISO in this computer's startup menu, replacing any previous Velmoras' Dizezud entries?\n\n" +
                   isoPath +
                   "\n\nAfter this operation, you must update GRUB before restarting to make the ISO available in "
                   "the startup menu.",
               "ISO boot entry saved. Update GRUB before restarting.\n\nOn Debian/Ubuntu, run in a terminal:\nsudo "
               "update-grub\n\nOn other distributions, use the GRUB update command provided by your distribution. "
               "Then restart and select the ISO from the startup menu.");
  });
}

}  // namespace velmoras::ui

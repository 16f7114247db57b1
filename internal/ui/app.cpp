/*
 * Builds the GUI's main window and runs the privileged operations started from it. buildApp
 * assembles the window, tabs, toolbar and detection results, and Run owns the toolkit application
 * and its event loop. Every privileged run takes the same path: a busy flag guarded by busyMu is
 * claimed, showRunStarted turns the controls off, and startWorker runs the command on worker_. The
 * worker posts its completion (remasterDone or commandDone) through completions_ back to the GUI
 * thread, which releases the flag and turns the controls back on. Because completions_ is a child
 * of the window, deleting the window in ~App drops any completions still queued.
 */
#include "internal/ui/app.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QImage>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QSvgRenderer>
#include <QTabWidget>
#include <cmath>
#include <future>
#include <string_view>
#include <system_error>

#include "internal/dizezud/remaster.hpp"
#include "internal/platform/deployment.hpp"
#include "internal/platform/fsutil.hpp"
#include "internal/system/repository.hpp"
#include "internal/system/user.hpp"
#include "internal/ui/background.hpp"
#include "internal/ui/dialogs.hpp"
#include "internal/ui/icons.hpp"
#include "internal/ui/log_view.hpp"
#include "internal/ui/tab_remaster.hpp"
#include "internal/ui/theme.hpp"
#include "internal/ui/toolbar.hpp"

namespace velmoras::ui {

void MainWindow::closeEvent(QCloseEvent* e) {
  // Never closes by itself: quitting decides, and refuses while busy.
  e->ignore();
  // onClose is empty until buildApp sets it; until then a close request does nothing at all.
  if (onClose) onClose();
}

App::~App() {
  // Downloads and dry runs are not waited for: from now on their log text is dropped.
  if (detachedLog_) detachedLog_->Close();
  // A run still going (only possible when the window is torn down without
  // quitting) may not touch the log or post into a deleted window: its log
  // text is dropped from now on and it is waited for.
  if (worker_.joinable()) {
    if (logView) logView->Close();
    // This blocks the destructor until the elevated command returns; the completion the worker
    // posts is dropped with the window deleted below.
    worker_.join();
  }
  // The log view's widget belongs to the window; release the view first.
  logView.reset();
  delete win;  // takes the completions still queued with it
}

// The answer can be stale by the time the caller acts, which is why runRemaster and executeCommand
// still claim the flag through claimBusy.
bool App::busyNow() {
  std::lock_guard lock(busyMu);
  return isBusy;
}

bool App::claimBusy() {
  // The test and the set happen under one lock, so of two racing callers only one gets true.
  std::lock_guard lock(busyMu);
  if (isBusy) return false;
  isBusy = true;
  return true;
}

void App::releaseBusy() {
  std::lock_guard lock(busyMu);
  isBusy = false;
}

void App::showRunStarted(const QString& progress) {
  setButtonsEnabled(false);
  result->setText(progress);
  openFolder->hide();
  howToBoot->hide();
  logView->Reset();
}

void App::post(std::function<void()> fn) {
  // The functor always runs on a later pass of the GUI thread's event loop, even when posted from
  // the GUI thread itself; it is discarded if completions_ is deleted first.
  QMetaObject::invokeMethod(completions_, std::move(fn), Qt::QueuedConnection);
}

platform::Status App::startWorker(std::function<void()> work) {
  // The previous run posted its completion as its last step: it has ended.
  if (worker_.joinable()) worker_.join();
  // std::thread throws std::system_error when no thread can be created; the error becomes a Status
  // so the caller reports it through its usual completion.
  try {
    worker_ = std::thread(std::move(work));
  } catch (const std::system_error& e) {
    return platform::Error(std::string("cannot start the worker thread: ") + e.what());
  }
  // An empty Status means success.
  return std::nullopt;
}

void App::quit() {
  if (busyNow()) {
    showInfo(win, QStringLiteral("Operation in progress"),
             QStringLiteral("Please wait until the current operation finishes before closing Velmoras GUI."));
    return;
  }
  // This ends QApplication::exec in Run; the window itself is deleted later, by ~App.
  guiApp->quit();
}

void App::setButtonsEnabled(bool enabled) {
  // There are three levels. Cook, its menu item and the community item need only `enabled`; the
  // mode choice, Create ISO, Kill, Clean and the Create ISO menu item also need the detected tool;
  // Boot ISO also needs a detected GRUB boot. With the tool missing, setButtonsEnabled(true)
  // leaves Cook and the community item on and Create ISO off.
  const bool toolReady = enabled && toolPresent();
  const bool grubEnabled = toolReady && grubBoot.Detected;
  // Null controls are skipped, so this can run before every tab and menu exists.
  auto set = [](auto* control, bool on) {
    if (control != nullptr) control->setEnabled(on);
  };
  set(mode, toolReady);
  set(tbCreateISO, toolReady);
  set(tbKill, toolReady);
  set(tbClean, toolReady);
  set(createISOMenuItem, toolReady);
  set(tbCook, enabled);
  set(cookMenuItem, enabled);
  set(communityMenuItem, enabled);
  set(tbGrub, grubEnabled);
  set(grubMenuItem, grubEnabled);
}

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The directory part of a path, cleaned: "/home/dizezud/x.iso" gives "/home/dizezud".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A bare file name has no directory part; the current directory stands for it.
  if (slash == std::string::npos) return ".";
  // The slash is kept in the substring, so a file at the root such as "/x.iso" passes "/" to
  // CleanPath, not an empty string.
  return platform::CleanPath(std::string_view(path).substr(0, slash + 1));
}

}  // namespace

void App::createISO() {
  if (!toolPresent()) {
    showError(win, QStringLiteral("Velmoras’ Dizezud was not found in PATH"));
    return;
  }
  // This is only an early check. runRemaster checks again with claimBusy, because another
  // operation can start while one of the dialogs below is open.
  if (busyNow()) {
    showInfo(win, QStringLiteral("Busy"), QString::fromUtf8(kBusyText));
    return;
  }
  const dizezud::RemasterMode selectedMode = mode->Selected().toStdString();
  const std::vector<std::string> args = dizezudCLI.RemasterArgs(selectedMode, kNest);
  // run holds args by value, so it stays valid for dialog callbacks that fire after createISO has
  // returned.
  auto run = [this, args](const std::string& adminPassword, const std::string& luksPassphrase) {
    runRemaster(args, adminPassword, luksPassphrase);
  };
  // The mode decides what is asked first. A system clone asks for the admin password only when
  // needsSudoPassword(). An encrypted clone leaves both the password and the LUKS passphrase to
  // its own dialog. Any other mode asks only when onlySudoWithPassword().
  if (selectedMode == dizezud::ModeSystemClone) {
    if (needsSudoPassword()) {
      showCloneAuthDialog(win, [run](const std::string& password) { run(password, ""); });
    } else {
      run("", "");
    }
  } else if (selectedMode == dizezud::ModeEncryptedClone) {
    showEncryptedCloneDialog(win, needsSudoPassword(), run);
  } else if (onlySudoWithPassword()) {
    showCloneAuthDialog(win, [run](const std::string& password) { run(password, ""); });
  } else {
    run("", "");
  }
}

void App::runRemaster(const std::vector<std::string>& args, const std::string& adminPassword,
                      const std::string& luksPassphrase) {
  // Another operation began while a dialog was open: this one is dropped.
  if (!claimBusy()) return;
  showRunStarted(QStringLiteral("Remaster in progress…"));
  logCommunityParticipation();
  // The start time is taken before the run, so remasterDone asks NewestISO only for an image
  // written after it.
  const auto start = std::chrono::system_clock::now();

  // The worker uses this raw pointer. ~App joins the worker before it resets logView, so the
  // pointer outlives the run.
  LogView* log = logView.get();
  auto work = [this, log, path = dizezudPath, args, adminPassword, luksPassphrase, start] {
    platform::Status err =
        dizezudCLI.RunPrivileged(path, args, adminPassword, luksPassphrase, log->Sink());
    log->Flush();
    // Posting the completion is the worker's last step, which startWorker relies on when it joins
    // the previous thread.
    post([this, err, start] { remasterDone(err, start); });
  };
  if (auto failed = startWorker(std::move(work))) {
    // When no thread starts, the same completion is posted with the start error, so the flag and
    // the controls come back as after a failed run.
    post([this, err = *failed, start] { remasterDone(err, start); });
  }
}

void App::remasterDone(const platform::Status& err, std::chrono::system_clock::time_point start) {
  // The busy flag and the controls are restored first, on failure and success alike.
  releaseBusy();
  setButtonsEnabled(true);
  if (err) {
    result->setText(QStringLiteral("Remaster failed: ") + qs(err->Message()));
    showError(win, qs(err->Message()));
    return;
  }
  // NewestISO searches kNest only; finding no newer image still counts as a successful run.
  auto iso = dizezudCLI.NewestISO(kNest, start);
  if (!iso) {
    result->setText(QStringLiteral("Remaster completed, but no new ISO was found in the selected directory."));
  } else {
    result->setText(QStringLiteral("ISO created: %1 (%2)").arg(qs(iso->Path), qs(dizezud::HumanSize(iso->Size))));
    // The previous run's click handler is removed first; otherwise each success would add a
    // handler, and one click would open every earlier directory.
    QObject::disconnect(openFolderTap_);
    openFolderTap_ = QObject::connect(openFolder, &QPushButton::clicked, openFolder,
                                      [this, dir = directoryOf(iso->Path)] {
                                        if (auto failed = openDirectory(dir)) showError(win, qs(failed->Message()));
                                      });
    openFolder->show();
    howToBoot->show();
  }
  // This is reached after any successful run, whether or not an ISO was found.
  startCommunitySync();
  showInfo(win, QStringLiteral("Remaster completed"),
           QStringLiteral("Velmoras’ Dizezud finished successfully.\n\n") + result->text());
}

void App::runCommand(const std::string& title, const std::string& executable, const std::vector<std::string>& args,
                     const std::string& confirmPrompt, const std::string& successMessage) {
  // This is an early check before anything is asked. executeCommand claims the flag later, because
  // it may be taken while the confirmation or password dialog is open.
  if (busyNow()) {
    showInfo(win, QStringLiteral("Busy"), QString::fromUtf8(kBusyText));
    return;
  }
  // execute copies its arguments, because showConfirm may call it after runCommand has returned.
  auto execute = [this, title, executable, args, successMessage] {
    if (!onlySudoWithPassword()) {
      executeCommand(title, executable, args, successMessage, "");
      return;
    }
    showCloneAuthDialog(win, [this, title, executable, args, successMessage](const std::string& password) {
      executeCommand(title, executable, args, successMessage, password);
    });
  };
  if (confirmPrompt.empty()) {
    execute();
    return;
  }
  showConfirm(win, qs(title), qs(confirmPrompt), execute);
}

void App::executeCommand(const std::string& title, const std::string& executable,
                         const std::vector<std::string>& args, const std::string& successMessage,
                         const std::string& adminPassword) {
  if (!claimBusy()) {
    showInfo(win, QStringLiteral("Busy"), QString::fromUtf8(kBusyShortText));
    return;
  }
  showRunStarted(qs(title) + QStringLiteral(" in progress…"));

  LogView* log = logView.get();
  auto work = [this, log, title, executable, args, successMessage, adminPassword] {
    platform::Status err = dizezudCLI.RunPrivileged(executable, args, adminPassword, "", log->Sink());
    // Whatever ran may have installed, replaced or removed the remaster tool.
    dizezud::Detection detected = dizezudCLI.Detect();
    log->Flush();
    post([this, err, detected, title, successMessage] { commandDone(err, detected, title, successMessage); });
  };
  if (auto failed = startWorker(std::move(work))) {
    // Without a thread nothing can be detected again, so the current values are passed and
    // commandDone leaves them as they were.
    const dizezud::Detection unchanged{dizezudPath, dizezudVersion, detectErr};
    post([this, err = *failed, unchanged, title, successMessage] {
      commandDone(err, unchanged, title, successMessage);
    });
  }
}

void App::commandDone(const platform::Status& err, const dizezud::Detection& detected, const std::string& title,
                      const std::string& successMessage) {
  // The detection is stored before setButtonsEnabled, so its toolPresent() check sees a tool that
  // this command installed or removed; after the repository install, detectErr clears and Create
  // ISO, Kill and Clean turn on.
  dizezudPath = detected.path;
  dizezudVersion = detected.version;
  detectErr = detected.err;
  releaseBusy();
  setButtonsEnabled(true);
  if (err) {
    result->setText(qs(title) + QStringLiteral(" failed: ") + qs(err->Message()));
    showError(win, qs(err->Message()));
    return;
  }
  const QString message =
      successMessage.empty() ? qs(title) + QStringLiteral(" completed successfully.") : qs(successMessage);
  result->setText(message);
  showInfo(win, qs(title), message);
}

void App::runToolCommand(const std::string& title, const std::vector<std::string>& args, const std::string& prompt,
                         const std::string& successMessage) {
  if (!toolPresent()) {
    showInfo(win, QStringLiteral("velmoras-narvels CLI not found"), QString::fromUtf8(kMissingToolText));
    return;
  }
  runCommand(title, dizezudPath, args, prompt, successMessage);
}

void App::killAction() {
  // Kill, Clean and skel all pass an empty successMessage, so commandDone builds the text from the
  // title.
  runToolCommand("Kill (delete previous ISOs)", {"kill"},
                 "Delete previous ISOs and clean the build nest (/home/dizezud)?", "");
}

void App::cleanAction() {
  runToolCommand("Clean system remnants", {"tools", "clean"},
                 "Clean log rotation, package manager cache, and host system remnants?", "");
}

void App::skelAction() {
  runToolCommand("Update /etc/skel", {"tools", "skel"}, "Create /etc/skel based on the current user's configurations?",
                 "");
}

void App::repoAction(const std::string& action) {
  const std::string title = "Install Velmoras Tools";
  const std::string prompt =
      "Add the official repository and signing keys, then automatically install Velmoras’ Dizezud and Velmoras "
      "Kettrin?\n\nOn Arch/Manjaro this also performs the system upgrade required when refreshing package databases.";
  // This yields either a program with its arguments or an error; on an error the message is shown
  // and nothing runs.
  auto command = system::RepositoryCommand(action);
  if (!command) {
    showError(win, qs(command.error().Message()));
    return;
  }
  runCommand(title, command->program, command->args, prompt, "");
}

void App::setExplanation(const QString& text) {
  // The label pointer and the text are captured by value, and the queued call is discarded if the
  // label is deleted first.
  QMetaObject::invokeMethod(
      explanationLabel, [label = explanationLabel, text] { label->setText(text); }, Qt::QueuedConnection);
}

void App::resetExplanation() { setExplanation(QString::fromUtf8(kDefaultExplanation)); }

QWidget* App::buildToolbarRow() {
  auto reset = [this] { resetExplanation(); };
  auto explain = [this](const char* text) { return explainText{this, QString::fromUtf8(text)}; };

  // The tap text is posted first and shows once the started action's first step is set up.
  auto explainThen = [this](const char* text, void (App::*action)()) {
    // The action is a pointer to member, so any App method without arguments can follow the posted
    // text.
    return [this, text, action] {
      setExplanation(QString::fromUtf8(text));
      (this->*action)();
    };
  };

  tbCreateISO = newActionButton(QStringLiteral("Create ISO"), themeIcon("document-new", QStyle::SP_FileIcon),
                                explainThen(kCreateISOTapText, &App::createISO),
                                explain("Create ISO: Remaster the running system into a live ISO image using the "
                                        "selected mode."),
                                reset);
  setImportance(tbCreateISO, Importance::High);  // the main action
  // Kill uses one text for tap and hover alike; Clean and Cook word the two slightly differently.
  const char* killText = "Kill (narvels kill): Delete previous ISOs and clean the build nest (/home/dizezud).";
  tbKill = newActionButton(QStringLiteral("Kill"), themeIcon("edit-delete", QStyle::SP_TrashIcon),
                           explainThen(killText, &App::killAction), explain(killText), reset);
  tbClean = newActionButton(
      QStringLiteral("Clean"), themeIcon("view-refresh", QStyle::SP_BrowserReload),
      explainThen("Clean (narvels tools clean): Clean log rotation, package cache, and host remnants.",
                  &App::cleanAction),
      explain("Clean (narvels tools clean): Clean log rotation, package manager cache, and host system remnants."),
      reset);
  tbCook = newActionButton(
      QStringLiteral("Cook"), themeIcon("applications-graphics", QStyle::SP_DesktopIcon),
      explainThen("Cook (velmoras-kettrin): Select and apply desktop and system recipes.", &App::cookAction),
      explain("Cook (velmoras-kettrin): Select and apply configuration and desktop recipes."), reset);
  // When no GRUB boot was detected, grubExplanation holds the detection's reason, so the button's
  // text says why it is off.
  const explainText grubText{this, QString::fromStdString(grubExplanation)};
  tbGrub = newActionButton(
      QStringLiteral("Boot ISO"), themeIcon("computer", QStyle::SP_ComputerIcon),
      [this, grubText] {
        // The explanation object is called directly, which posts the same text as the hover
        // description before grubAction runs.
        grubText();
        grubAction();
      },
      grubText, reset);
  tbCreateISO->setObjectName(QStringLiteral("createISOButton"));
  tbKill->setObjectName(QStringLiteral("killButton"));
  tbClean->setObjectName(QStringLiteral("cleanButton"));
  tbCook->setObjectName(QStringLiteral("cookButton"));
  tbGrub->setObjectName(QStringLiteral("bootISOButton"));

  auto* row = new QWidget;
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(tbCreateISO);
  // A sunken vertical line sets Create ISO apart from the other actions.
  auto* sep = new QFrame;
  sep->setFrameShape(QFrame::VLine);
  sep->setFrameShadow(QFrame::Sunken);
  box->addWidget(sep);
  box->addWidget(tbKill);
  box->addWidget(tbClean);
  box->addWidget(tbCook);
  box->addWidget(tbGrub);
  // The stretch keeps the buttons packed at the left end of the row.
  box->addStretch(1);
  return row;
}

QWidget* App::buildMainContent(QTabWidget* tabs) {
  const QString docs = QString::fromLatin1(deployment::kDocsSite);
  auto reset = [this] { resetExplanation(); };
  tbDocs = newActionButton(
      QStringLiteral("Docs"), themeIcon("help-browser", QStyle::SP_DialogHelpButton),
      [this, docs] {
        setExplanation(QStringLiteral("Documentation: Opening official site (") + docs + QStringLiteral(")…"));
        openWebPage(docs);
      },
      explainText{this, QStringLiteral("Documentation: Open official Velmoras' Dizezud documentation website (") +
                            docs + QStringLiteral(").")},
      reset);
  tbStats = newActionButton(
      QStringLiteral("Stats"), themeIcon("dialog-information", QStyle::SP_MessageBoxInformation),
      [this, docs] {
        setExplanation(QStringLiteral("Stats: Opening Velmoras' Dizezud census (") + docs +
                       QStringLiteral("/api/census)…"));
        // The census address is the docs site with "/api/census" appended.
        openWebPage(docs + QStringLiteral("/api/census"));
      },
      explainText{this, QStringLiteral("Stats: Open Velmoras' Dizezud census and statistics (") + docs +
                            QStringLiteral("/api/census).")},
      reset);
  // Exit goes through quit(), so it too is refused while an operation runs.
  tbQuit = newActionButton(
      QStringLiteral("Exit"), themeIcon("system-log-out", QStyle::SP_DialogCloseButton), [this] { quit(); },
      explainText{this, QStringLiteral("Close Velmoras GUI after the current operation has finished.")}, reset);
  tbDocs->setObjectName(QStringLiteral("docsButton"));
  tbStats->setObjectName(QStringLiteral("statsButton"));
  tbQuit->setObjectName(QStringLiteral("exitButton"));

  auto* rightActions = new QWidget;
  auto* box = new QHBoxLayout(rightActions);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(tbDocs);
  box->addWidget(tbStats);
  box->addWidget(tbQuit);

  auto* content = new QWidget;
  auto* layout = new topBarTabsLayout(content);
  layout->addWidget(tabs);
  layout->addWidget(rightActions);
  rightActions->raise();  // drawn over the right end of the tab strip
  return content;
}

QSize windowSizeForScale(float scale) {
  auto dim = [scale](int base) {
    // std::lround rounds halves away from zero.
    return std::max(base, static_cast<int>(std::lround(static_cast<double>(base) * scale)));
  };
  // Scale 1.25 gives 1125 x 875, and scale 1.3 gives 1170 x 910. Scale 0.8 would give 720 x 560,
  // which std::max raises to 900 x 700.
  return {dim(900), dim(700)};
}

namespace {

// Runs `work` on a thread of its own while the window is being built; at
// get() instead when no thread can be started.
template <class F>
auto inBackground(F work) -> std::future<decltype(work())> {
  try {
    // Both branches return the same future type, so callers just call get().
    return std::async(std::launch::async, std::move(work));
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));  // no thread to spare
  }
}

// The icon at the sizes desktops ask for; images, so any thread can draw them.
std::vector<QImage> renderIcon(const QByteArray& svg) {
  QSvgRenderer renderer(svg);
  std::vector<QImage> images;
  // An invalid SVG yields no images, and buildApp then adds no pixmaps to the icon.
  if (!renderer.isValid()) return images;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // The image is cleared to transparent, so areas the SVG does not cover stay see-through.
    image.fill(Qt::transparent);
    QPainter p(&image);
    renderer.render(&p);
    // Painting is finished before the image is moved away; the painter's destructor would
    // otherwise run on a moved-from image.
    p.end();
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace

std::unique_ptr<App> buildApp(QApplication* guiApp, const QByteArray& iconSVG) {
  // Off the GUI thread while the window is built: drawing the icon, and
  // reading the font configuration, which the first text needs.
  auto rendering = inBackground([iconSVG] { return renderIcon(iconSVG); });
  // families() is called only so that the font database gets loaded; its result is discarded.
  auto fontsReady = inBackground([] { (void)QFontDatabase::families(); });
  useCommonIconThemeWhenThemeless();
  auto a = std::make_unique<App>();
  a->guiApp = guiApp;
  a->currentScale = storedScale();
  // The scaled theme is installed before any widget is created, so every widget starts with it.
  if (a->currentScale != 1.0f) installScaledTheme(a->currentScale);

  a->win = new MainWindow;
  a->win->setWindowTitle(QStringLiteral("Velmoras GUI"));
  a->win->resize(windowSizeForScale(a->currentScale));

  // The tool answers its version while the window is being built.
  auto detecting = inBackground([cli = a->dizezudCLI] { return cli.Detect(); });

  a->grubBoot = system::DetectGRUBBoot();
  a->grubExplanation =
      a->grubBoot.Detected
          ? "Boot ISO: Add the ISO to this computer's startup menu so you can select it the next time you restart."
          : a->grubBoot.Reason;

  a->explanationLabel = new QLabel(QString::fromUtf8(kDefaultExplanation));
  QFont italic = a->explanationLabel->font();
  italic.setItalic(true);
  a->explanationLabel->setFont(italic);
  a->explanationLabel->setWordWrap(true);

  a->logView = std::make_unique<LogView>();

  // The callbacks below hold this raw pointer. They live in the window or in its connections,
  // which ~App deletes, so none outlives the App.
  App* app = a.get();
  a->win->onClose = [app] { app->quit(); };
  // As a child of the window, completions_ takes any queued completions with it when the window is
  // deleted.
  a->completions_ = new QObject(a->win);

  QWidget* remaster = buildRemasterTab(*a);
  QWidget* community = a->buildCommunityTab();

  a->mainTabs = new QTabWidget;
  a->mainTabs->addTab(remaster, themeIcon("document-new", QStyle::SP_FileIcon), QStringLiteral("Remaster"));
  a->mainTabs->addTab(community, themeIcon("avatar-default", QStyle::SP_DirHomeIcon), QStringLiteral("Community"));
  // The panel is built when the Community tab is selected or when the window is first shown,
  // whichever comes first; later calls do nothing.
  QObject::connect(a->mainTabs, &QTabWidget::currentChanged, a->win, [app, community](int) {
    if (app->mainTabs->currentWidget() == community) app->ensureCommunityPanel();
  });
  whenShown(a->win, [app] { app->ensureCommunityPanel(); });

  // This waits for detection here, before setButtonsEnabled, whose toolPresent() check reads
  // detectErr.
  auto detected = detecting.get();
  a->dizezudPath = detected.path;
  a->dizezudVersion = detected.version;
  a->detectErr = detected.err;
  QWidget* content = a->buildMainContent(a->mainTabs);
  a->setupMenusAndShortcuts();
  a->setButtonsEnabled(true);
  if (!a->toolPresent()) {
    // With the tool missing, every control listed in setButtonsEnabled is turned off, Cook and the
    // community item included.
    a->setButtonsEnabled(false);
    a->result->setText(QString::fromUtf8(kMissingToolText));
  }
  a->win->setCentralWidget(content);
  // This waits for the icon images; an empty vector leaves appIcon without pixmaps.
  for (const QImage& image : rendering.get()) a->appIcon.addPixmap(QPixmap::fromImage(image));
  QApplication::setWindowIcon(a->appIcon);
  a->win->setWindowIcon(a->appIcon);
  // The font database is loaded before the window is shown.
  fontsReady.get();
  if (!a->toolPresent()) {
    // The install offer appears only once the window is on screen, and accepting it runs
    // repoAction("add").
    whenShown(a->win, [app] {
      showConfirm(app->win, QStringLiteral("velmoras-narvels CLI not found"),
                  QString::fromUtf8(kMissingToolText) +
                      QStringLiteral("\n\nWould you like to install Velmoras Tools now?"),
                  [app] { app->repoAction("add"); });
    });
  }
  return a;
}

void Run(char* programName, const QByteArray& iconSVG) {
  // Before any QSettings exists: it fixes its directory on first use.
  system::SetupUserEnvironment();
  QApplication::setOrganizationName(QString::fromLatin1(deployment::kAppID));
  QApplication::setApplicationName(QString::fromLatin1(deployment::kAppName));
  QApplication::setDesktopFileName(QString::fromLatin1(deployment::kAppID));
  // The toolkit gets the program's name alone: options such as -platform or
  // -stylesheet must not take effect, least of all when running as root.
  int qtArgc = 1;
  char* qtArgv[] = {programName, nullptr};
  // QApplication keeps references to argc and argv, so both must be locals that outlive guiApp.
  QApplication guiApp(qtArgc, qtArgv);
  // app is declared after guiApp, so it is destroyed first, and the window is deleted while the
  // QApplication still exists.
  auto app = buildApp(&guiApp, iconSVG);
  app->win->show();
  QApplication::exec();
  handBackPreferences();
}

}  // namespace velmoras::ui

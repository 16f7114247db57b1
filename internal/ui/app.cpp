#include "internal/ui/app.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QUrl>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QSvgRenderer>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cmath>

#include "internal/platform/deployment.hpp"
#include "internal/system/user.hpp"
#include "internal/ui/dialogs.hpp"
#include "internal/ui/log_view.hpp"
#include "internal/ui/tab_remaster.hpp"
#include "internal/ui/toolbar.hpp"

namespace velmoras::ui {

void MainWindow::closeEvent(QCloseEvent* e) {
  // Never closes by itself: quitting decides, and refuses while busy.
  e->ignore();
  if (onClose) onClose();
}

App::~App() {
  // The log view's widget belongs to the window; release the view first.
  logView.reset();
  delete win;
}

void App::quit() {
  bool busy;
  {
    std::lock_guard lock(busyMu);
    busy = isBusy;
  }
  if (busy) {
    showInfo(win, QStringLiteral("Operation in progress"),
             QStringLiteral("Please wait until the current operation finishes before closing Velmoras GUI."));
    return;
  }
  guiApp->quit();
}

void App::setButtonsEnabled(bool enabled) {
  const bool toolReady = enabled && toolPresent();
  const bool grubEnabled = toolReady && grubBoot.Detected;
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

void App::setExplanation(const QString& text) {
  QMetaObject::invokeMethod(
      explanationLabel, [label = explanationLabel, text] { label->setText(text); }, Qt::QueuedConnection);
}

void App::resetExplanation() { setExplanation(QString::fromUtf8(kDefaultExplanation)); }

QWidget* App::buildToolbarRow() {
  auto reset = [this] { resetExplanation(); };
  auto explain = [this](const char* text) { return [this, text] { setExplanation(QString::fromUtf8(text)); }; };

  tbCreateISO = newActionButton(QStringLiteral("Create ISO"), themeIcon("document-new", QStyle::SP_FileIcon),
                                explain("Create ISO: Remastering running system into a live ISO…"),
                                explain("Create ISO: Remaster the running system into a live ISO image using the "
                                        "selected mode."),
                                reset);
  tbCreateISO->setProperty("importance", QStringLiteral("high"));
  const char* killText = "Kill (narvels kill): Delete previous ISOs and clean the build nest (/home/dizezud).";
  tbKill = newActionButton(QStringLiteral("Kill"), themeIcon("edit-delete", QStyle::SP_TrashIcon), explain(killText),
                           explain(killText), reset);
  tbClean = newActionButton(
      QStringLiteral("Clean"), themeIcon("view-refresh", QStyle::SP_BrowserReload),
      explain("Clean (narvels tools clean): Clean log rotation, package cache, and host remnants."),
      explain("Clean (narvels tools clean): Clean log rotation, package manager cache, and host system remnants."),
      reset);
  tbCook = newActionButton(QStringLiteral("Cook"), themeIcon("applications-graphics", QStyle::SP_DesktopIcon),
                           explain("Cook (velmoras-kettrin): Select and apply desktop and system recipes."),
                           explain("Cook (velmoras-kettrin): Select and apply configuration and desktop recipes."),
                           reset);
  auto grubText = [this] { setExplanation(QString::fromStdString(grubExplanation)); };
  tbGrub = newActionButton(QStringLiteral("Boot ISO"), themeIcon("computer", QStyle::SP_ComputerIcon), grubText,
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
  auto* sep = new QFrame;
  sep->setFrameShape(QFrame::VLine);
  sep->setFrameShadow(QFrame::Sunken);
  box->addWidget(sep);
  box->addWidget(tbKill);
  box->addWidget(tbClean);
  box->addWidget(tbCook);
  box->addWidget(tbGrub);
  box->addStretch(1);
  return row;
}

namespace {

void openPage(const QString& address) {
  QUrl url(address, QUrl::StrictMode);
  if (!url.isValid()) return;
  QDesktopServices::openUrl(url);
}

}  // namespace

QWidget* App::buildMainContent(QTabWidget* tabs) {
  const QString docs = QString::fromLatin1(deployment::kDocsSite);
  auto reset = [this] { resetExplanation(); };
  tbDocs = newActionButton(
      QStringLiteral("Docs"), themeIcon("help-browser", QStyle::SP_DialogHelpButton),
      [this, docs] {
        setExplanation(QStringLiteral("Documentation: Opening official site (") + docs + QStringLiteral(")…"));
        openPage(docs);
      },
      [this, docs] {
        setExplanation(QStringLiteral("Documentation: Open official Velmoras' Dizezud documentation website (") +
                       docs + QStringLiteral(")."));
      },
      reset);
  tbStats = newActionButton(
      QStringLiteral("Stats"), themeIcon("dialog-information", QStyle::SP_MessageBoxInformation),
      [this, docs] {
        setExplanation(QStringLiteral("Stats: Opening Velmoras' Dizezud census (") + docs +
                       QStringLiteral("/api/census)…"));
        openPage(docs + QStringLiteral("/api/census"));
      },
      [this, docs] {
        setExplanation(QStringLiteral("Stats: Open Velmoras' Dizezud census and statistics (") + docs +
                       QStringLiteral("/api/census)."));
      },
      reset);
  tbQuit = newActionButton(
      QStringLiteral("Exit"), themeIcon("system-log-out", QStyle::SP_DialogCloseButton), [this] { quit(); },
      [this] { setExplanation(QStringLiteral("Close Velmoras GUI after the current operation has finished.")); },
      reset);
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
  return {dim(900), dim(700)};
}

QIcon themeIcon(const char* name, int fallback) {
  return QIcon::fromTheme(QString::fromLatin1(name),
                          QApplication::style()->standardIcon(static_cast<QStyle::StandardPixmap>(fallback)));
}

namespace {

QIcon iconFromSVG(const QByteArray& svg) {
  QSvgRenderer renderer(svg);
  QIcon icon;
  if (!renderer.isValid()) return icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    renderer.render(&p);
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace

std::unique_ptr<App> buildApp(QApplication* guiApp, const QByteArray& iconSVG) {
  auto a = std::make_unique<App>();
  a->guiApp = guiApp;
  a->appIcon = iconFromSVG(iconSVG);
  QApplication::setWindowIcon(a->appIcon);

  a->win = new MainWindow;
  a->win->setWindowTitle(QStringLiteral("Velmoras GUI"));
  a->win->setWindowIcon(a->appIcon);
  a->win->resize(windowSizeForScale(a->currentScale));

  auto detected = a->dizezudCLI.Detect();
  a->dizezudPath = detected.path;
  a->dizezudVersion = detected.version;
  a->detectErr = detected.err;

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

  App* app = a.get();
  a->win->onClose = [app] { app->quit(); };

  QWidget* remaster = buildRemasterTab(*a);
  auto* community = new QWidget;
  auto* communityLayout = new QVBoxLayout(community);
  communityLayout->addStretch();

  a->mainTabs = new QTabWidget;
  a->mainTabs->addTab(remaster, themeIcon("document-new", QStyle::SP_FileIcon), QStringLiteral("Remaster"));
  a->mainTabs->addTab(community, themeIcon("avatar-default", QStyle::SP_DirHomeIcon), QStringLiteral("Community"));

  a->setButtonsEnabled(true);
  if (!a->toolPresent()) {
    a->setButtonsEnabled(false);
    if (a->result != nullptr) a->result->setText(QString::fromUtf8(kMissingToolText));
  }
  a->win->setCentralWidget(a->buildMainContent(a->mainTabs));
  if (!a->toolPresent()) {
    // Queued, so the offer opens over the shown window.
    QMetaObject::invokeMethod(
        a->win,
        [app] {
          showConfirm(app->win, QStringLiteral("velmoras-narvels CLI not found"),
                      QString::fromUtf8(kMissingToolText) +
                          QStringLiteral("\n\nWould you like to install Velmoras Tools now?"),
                      [] {});
        },
        Qt::QueuedConnection);
  }
  return a;
}

void Run(int& argc, char** argv, const QByteArray& iconSVG) {
  // Before any QSettings exists: it fixes its directory on first use.
  system::SetupUserEnvironment();
  QApplication::setOrganizationName(QString::fromLatin1(deployment::kAppID));
  QApplication::setApplicationName(QString::fromLatin1(deployment::kAppName));
  QApplication::setDesktopFileName(QString::fromLatin1(deployment::kAppID));
  QApplication guiApp(argc, argv);
  auto app = buildApp(&guiApp, iconSVG);
  app->win->show();
  QApplication::exec();
  // The preference store was written as whoever runs us; give it back.
  (void)system::FixPathOwnership(system::GetUserConfigDir() + "/" + deployment::kAppID);
}

}  // namespace velmoras::ui

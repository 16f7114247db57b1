#pragma once

#include <QByteArray>
#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/dizezud/adapter.hpp"
#include "internal/platform/error.hpp"
#include "internal/system/bootloader.hpp"

class QAction;
class QApplication;
class QLabel;
class QPushButton;
class QTabWidget;
class QVBoxLayout;

namespace velmoras::community {
struct CommunityData;
}

namespace velmoras::ui {

class DetachedLog;
class LogView;
class RadioGroup;
class ResultLine;
class actionButton;

inline constexpr const char* kDefaultExplanation = "Select or hover over an action to view its description.";
inline constexpr const char* kMissingToolText =
    "The narvels command was not found in PATH. Use Edit → Install Velmoras Tools to configure the repository "
    "and install the suite (Dizezud & Kettrin). ISO creation will become available after installation.";
inline constexpr const char* kBusyText = "Another operation is currently in progress. Please wait until it completes.";
inline constexpr const char* kCreateISOTapText = "Create ISO: Remastering running system into a live ISO…";
// For a run confirmed after another one began.
inline constexpr const char* kBusyShortText = "Another operation is currently in progress.";
// The remaster tool's build directory, where new ISO images appear.
inline constexpr const char* kNest = "/home/dizezud";

class App;
std::unique_ptr<App> buildApp(QApplication* guiApp, const QByteArray& iconSVG);

// The main window: closing it only asks the application to quit.
class MainWindow : public QMainWindow {
 public:
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* e) override;
};

// The application object: the state of one GUI run.
class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  QApplication* guiApp = nullptr;
  MainWindow* win = nullptr;
  QIcon appIcon;
  float currentScale = 1.0f;
  dizezud::CLIAdapter dizezudCLI;
  std::string dizezudPath;
  std::string dizezudVersion;
  platform::Status detectErr;
  system::GRUBBootStatus grubBoot;  // found once at start-up
  std::string grubExplanation;
  std::mutex busyMu;  // guards isBusy and nothing else
  bool isBusy = false;
  std::unique_ptr<LogView> logView;
  QLabel* explanationLabel = nullptr;
  RadioGroup* mode = nullptr;
  ResultLine* result = nullptr;
  QPushButton* openFolder = nullptr;
  QPushButton* howToBoot = nullptr;
  QTabWidget* mainTabs = nullptr;
  std::function<community::CommunityData()> getCommunityData;
  QAction* createISOMenuItem = nullptr;
  QAction* cookMenuItem = nullptr;
  QAction* grubMenuItem = nullptr;
  QAction* communityMenuItem = nullptr;
  std::vector<QAction*> presetItems;  // the View menu's scale presets, in their order
  actionButton* tbCreateISO = nullptr;
  actionButton* tbKill = nullptr;
  actionButton* tbClean = nullptr;
  actionButton* tbCook = nullptr;
  actionButton* tbGrub = nullptr;
  actionButton* tbDocs = nullptr;
  actionButton* tbStats = nullptr;
  actionButton* tbQuit = nullptr;

  bool toolPresent() const { return !detectErr.has_value(); }

  // Post a text for the explanation line; any thread, takes effect after the
  // running handler, in posting order.
  void setExplanation(const QString& text);
  void resetExplanation();
  // The operation toolbar (Create ISO, Kill, Clean, Cook, Boot ISO).
  QWidget* buildToolbarRow();
  // The window's content: the tabs with Docs, Stats and Exit over their top-right corner.
  QWidget* buildMainContent(QTabWidget* tabs);
  // The close request of the window, File → Quit and Exit.
  void quit();
  // Switches the controls that a running operation disables.
  void setButtonsEnabled(bool enabled);
  // The main menu (File, Edit, View, Help) and the zoom shortcuts.
  void setupMenusAndShortcuts();
  // The one way the UI scale changes after start-up: stores it, installs the
  // scaled style and lets the window grow to fit.
  void applyFontScale(float newScale);
  void zoomIn();
  void zoomOut();
  void resetZoom();

  // Remasters the running system in the selected mode, asking for what the
  // mode needs first.
  void createISO();
  // The one road of every other privileged action: busy check, confirmation
  // (none when `confirmPrompt` is empty), elevated run with its output in the
  // log, fresh detection of the remaster tool, outcome in the result line and
  // a dialog. An empty `successMessage` means "<title> completed successfully.".
  void runCommand(const std::string& title, const std::string& executable, const std::vector<std::string>& args,
                  const std::string& confirmPrompt, const std::string& successMessage);
  // runCommand with the remaster tool as the program; refused while it is missing.
  void runToolCommand(const std::string& title, const std::vector<std::string>& args, const std::string& prompt,
                      const std::string& successMessage);
  void killAction();
  void cleanAction();
  void skelAction();
  // Registers the tools' package repository and installs both tools
  // (`action` "add"), through runCommand.
  void repoAction(const std::string& action);
  // Opens the recipe browser, downloading the recipe collection first when
  // it is missing; offers to install the tools when kettrin is.
  void cookAction();
  // Lets the user pick an ISO of the build directory and writes its boot
  // entry through the program's own GRUB configuration mode, elevated.
  void grubAction();
  // The running program's own executable; empty: as the system reports it.
  std::function<platform::Result<std::string>()> ownExecutable;
  // The Community tab's content. The community panel in it is built once the
  // window is first on screen, or earlier when the tab or the getter needs it,
  // so it does not hold up the first frame; getCommunityData reads it.
  QWidget* buildCommunityTab();
  void ensureCommunityPanel();

 private:
  friend std::unique_ptr<App> buildApp(QApplication* guiApp, const QByteArray& iconSVG);

  // The busy rule: each takes busyMu for the read or write alone.
  bool busyNow();
  bool claimBusy();  // sets the flag unless it was set; false then
  void releaseBusy();
  // The check marks of the scale presets, from currentScale.
  void markPresets();
  // The start of every privileged run: controls off, progress text, result
  // buttons hidden, log cleared.
  void showRunStarted(const QString& progress);
  void runRemaster(const std::vector<std::string>& args, const std::string& adminPassword,
                   const std::string& luksPassphrase);
  void remasterDone(const platform::Status& err, std::chrono::system_clock::time_point start);
  // The remaster's community participation line, at the start of its log.
  void logCommunityParticipation();
  // After a successful remaster: updates the machine on the community server
  // in the background when participation is enabled; the outcome is one log line.
  void startCommunitySync();
  void executeCommand(const std::string& title, const std::string& executable, const std::vector<std::string>& args,
                      const std::string& successMessage, const std::string& adminPassword);
  void commandDone(const platform::Status& err, const dizezud::Detection& detected, const std::string& title,
                   const std::string& successMessage);
  // Runs `work` on a thread of its own; it reaches the GUI only through post().
  platform::Status startWorker(std::function<void()> work);
  // Queues `fn` for the GUI thread; dropped once the window is gone.
  void post(std::function<void()> fn);

  // The log as the tasks that nobody waits for (downloads) reach it.
  std::shared_ptr<DetachedLog> detachedLog();
  void openRecipeBrowser(const std::string& kettrinPath, const std::string& kettrinRoot);

  QVBoxLayout* communityBox_ = nullptr;
  std::function<community::CommunityData()> panelData_;
  QObject* completions_ = nullptr;  // dies with the window, taking queued completions along
  QMetaObject::Connection openFolderTap_;
  std::thread worker_;  // the privileged run's thread; at most one runs (the busy rule)
  std::shared_ptr<DetachedLog> detachedLog_;
};

// Steps of Run after the toolkit application exists and before the event loop:
// the window, the application object and everything in it. The window is not
// shown yet.
std::unique_ptr<App> buildApp(QApplication* guiApp, const QByteArray& iconSVG);

// Builds the main window and the application object, runs the event loop and
// returns when the application has quit.
void Run(char* programName, const QByteArray& iconSVG);

// The initial window size for a UI scale: 900 x 700 times the scale, rounded,
// never smaller than 900 x 700.
QSize windowSizeForScale(float scale);

}  // namespace velmoras::ui

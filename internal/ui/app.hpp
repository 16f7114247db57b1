#pragma once

#include <QByteArray>
#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/dizezud/adapter.hpp"
#include "internal/platform/error.hpp"
#include "internal/system/bootloader.hpp"

class QAction;
class QApplication;
class QLabel;
class QPushButton;
class QTabWidget;

namespace velmoras::community {
struct CommunityData;
}

namespace velmoras::ui {

class LogView;
class RadioGroup;
class actionButton;

inline constexpr const char* kDefaultExplanation = "Select or hover over an action to view its description.";
inline constexpr const char* kMissingToolText =
    "The narvels command was not found in PATH. Use Edit → Install Velmoras Tools to configure the repository "
    "and install the suite (Dizezud & Kettrin). ISO creation will become available after installation.";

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
  QLabel* result = nullptr;
  QPushButton* openFolder = nullptr;
  QPushButton* howToBoot = nullptr;
  QTabWidget* mainTabs = nullptr;
  std::function<community::CommunityData()> getCommunityData;
  QAction* createISOMenuItem = nullptr;
  QAction* cookMenuItem = nullptr;
  QAction* grubMenuItem = nullptr;
  QAction* communityMenuItem = nullptr;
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
};

// Steps of Run after the toolkit application exists and before the event loop:
// the window, the application object and everything in it. The window is not
// shown yet.
std::unique_ptr<App> buildApp(QApplication* guiApp, const QByteArray& iconSVG);

// Builds the main window and the application object, runs the event loop and
// returns when the application has quit.
void Run(int& argc, char** argv, const QByteArray& iconSVG);

// The initial window size for a UI scale: 900 x 700 times the scale, rounded,
// never smaller than 900 x 700.
QSize windowSizeForScale(float scale);

// A freedesktop theme icon, or the style's own picture where the theme has none.
QIcon themeIcon(const char* name, int fallback);

}  // namespace velmoras::ui

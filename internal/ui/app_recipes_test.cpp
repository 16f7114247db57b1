// Cook and Boot ISO from the main window, in a private mount namespace: a
// private /etc names the target user, whose home and /home/dizezud are the test's.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "internal/ui/app.hpp"
#include "internal/ui/dialogs.hpp"
#include "internal/ui/log_view.hpp"
#include "internal/ui/toolbar.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"
#include "tests/support/widgets.hpp"

// The window system's way into Qt: a close request delivered like this is
// dropped while a modal window blocks the window, as a real one is. Its header
// is private to Qt; the entry point is exported.
class QWindowSystemInterface {
 public:
  struct SynchronousDelivery {};
  template <typename Delivery>
  static bool handleCloseEvent(QWindow* window);
};

namespace velmoras::ui {
namespace {

// A close request from the window system, as the title bar's close button makes.
void closeRequest(QWidget* w) {
  QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(w->windowHandle());
}

namespace fs = std::filesystem;
using testsupport::AnswerConfirm;
using testsupport::AppHarness;
using testsupport::MessageTexts;
using testsupport::MessageTitles;
using testsupport::ScopedEnv;
using testsupport::ShownOne;
using testsupport::WaitUntil;

[[maybe_unused]] auto* const privateSettings =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateSettings("app-recipes-test"));

constexpr const char* kHome = "/home/alice";
constexpr const char* kRoot = "/home/alice/.kettrin";

// Inside the namespace: alice (through SUDO_USER) is the target user, with an
// empty home of her own; root has no home at all; a Debian os-release.
struct Machine {
  Machine() {
    if (!testsupport::OverlayDir("/etc") || !testsupport::MountTmpfs("/home")) {
      throw std::runtime_error("cannot make the private /etc and /home");
    }
    testsupport::ReplaceFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
    testsupport::ReplaceFile("/etc/passwd",
                             "root:x:0:0:root::/bin/bash\nalice:x:1001:1001::" + std::string(kHome) + ":/bin/bash\n");
    testsupport::ReplaceFile("/etc/group", "root:x:0:\nalice:x:1001:\n");
    testsupport::ReplaceFile("/etc/os-release", "ID=debian\n");
    fs::create_directory(kHome);
    if (::chown(kHome, 1001, 1001) != 0) throw std::runtime_error("cannot hand the home to alice");
  }
  ScopedEnv sudoUser{"SUDO_USER", "alice"};
  ScopedEnv pkexecUID{"PKEXEC_UID", std::nullopt};
  ScopedEnv home{"HOME", std::nullopt};
};

// A kettrin that runs the stand-in with its own search path, so the test's
// search path may leave git out.
void installKettrin(AppHarness& h) {
  testsupport::WriteScript(h.tools.bin / "kettrin",
                           "PATH=/usr/bin:/bin exec " + testsupport::SourceDir() + "/standins/kettrin \"$@\"\n");
}

QDialog* browser() { return ShownOne("recipeBrowser"); }

void setBusy(App& app, bool busy) {
  std::lock_guard lock(app.busyMu);
  app.isBusy = busy;
}

TEST(CookActionTest, RefusalsBeforeAnyDownload) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  Machine m;
  AppHarness h;
  const QString installPrompt =
      "Add the official repository and signing keys, then automatically install Velmoras’ Dizezud and Velmoras "
      "Kettrin?\n\nOn Arch/Manjaro this also performs the system upgrade required when refreshing package databases.";

  // Busy: refused even though the browser runs nothing privileged itself.
  setBusy(*h.app, true);
  h.app->cookAction();
  EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"Busy"});
  EXPECT_EQ(MessageTexts("infoDialog"), QStringList{QString::fromUtf8(kBusyText)});
  testsupport::CloseMessageBoxes();
  setBusy(*h.app, false);

  // No kettrin: the offer, then the install confirmation of the generic run.
  for (bool acceptOffer : {false, true}) {
    h.app->tbCook->click();
    EXPECT_EQ(MessageTitles("confirmDialog"), QStringList{"velmoras-kettrin CLI not found"});
    EXPECT_EQ(MessageTexts("confirmDialog"), QStringList{"The kettrin command was not found in PATH.\n\nWould you "
                                                         "like to install Velmoras Tools (Dizezud & Kettrin) now?"});
    ASSERT_TRUE(AnswerConfirm(acceptOffer));
    if (acceptOffer) {
      EXPECT_EQ(MessageTitles("confirmDialog"), QStringList{"Install Velmoras Tools"});
      EXPECT_EQ(MessageTexts("confirmDialog"), QStringList{installPrompt});
      ASSERT_TRUE(AnswerConfirm(false));
    }
    EXPECT_TRUE(MessageTexts("confirmDialog").isEmpty());
    EXPECT_FALSE(h.Busy());
  }
  EXPECT_EQ(h.Explanation(), "Cook (velmoras-kettrin): Select and apply desktop and system recipes.");

  // No home to put the recipe root in: no user but a homeless root.
  installKettrin(h);
  {
    ScopedEnv noSudo("SUDO_USER", std::nullopt);
    testsupport::ReplaceFile("/etc/passwd", "root:x:0:0:root::/bin/bash\n");
    h.app->cookAction();
  }
  EXPECT_EQ(MessageTexts("errorDialog"), QStringList{"unable to determine home directory"});
  EXPECT_EQ(h.tools.Recorded("calls"), "");
  EXPECT_EQ(browser(), nullptr);
  EXPECT_EQ(h.Log(), "");
}

TEST(CookActionTest, DownloadsAMissingCollectionFirst) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  Machine m;
  AppHarness h;
  installKettrin(h);
  ScopedEnv path("PATH", h.tools.bin.Path());  // no git to fall back on

  // The pull fails: the dialog goes, the error comes, no browser.
  {
    ScopedEnv exit("STANDIN_EXIT", "5");
    h.app->logView->Append("earlier output\n");
    h.app->tbCook->click();
    QDialog* d = ShownOne("downloadDialog");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), "Downloading Kettrin Recipes");
    EXPECT_EQ(d->size(), QSize(450, 160));
    EXPECT_TRUE(d->findChildren<QPushButton*>().isEmpty());
    EXPECT_EQ(d->findChild<QProgressBar*>()->maximum(), 0);  // no known end
    EXPECT_EQ(d->findChild<QLabel*>("downloadMessage")->text(),
              "The kettrin recipes directory (~/.kettrin) is missing or empty.\n\nDownloading recipes repository…");
    // The user cannot close it; the download is outside the busy rule.
    d->reject();
    closeRequest(d);
    EXPECT_TRUE(d->isVisible());
    EXPECT_FALSE(h.Busy());
    EXPECT_TRUE(h.app->tbCook->isEnabled());

    ASSERT_TRUE(WaitUntil([] { return !MessageTexts("errorDialog").isEmpty(); }));
    EXPECT_EQ(MessageTexts("errorDialog"),
              QStringList{"failed to download recipes: neither kettrin nor git command found in PATH"});
    EXPECT_EQ(ShownOne("downloadDialog"), nullptr);
    EXPECT_EQ(browser(), nullptr);
    // Added under what the log held.
    EXPECT_THAT(h.Log(), testing::StartsWith("earlier output\n$ kettrin cook --pull\n"));
    testsupport::CloseMessageBoxes();
  }

  // The pull fills the recipe root of alice: the browser opens over the window.
  h.app->tbCook->click();
  ASSERT_NE(ShownOne("downloadDialog"), nullptr);
  ASSERT_TRUE(WaitUntil([] { return browser() != nullptr; }));
  EXPECT_EQ(ShownOne("downloadDialog"), nullptr);
  EXPECT_TRUE(MessageTexts("errorDialog").isEmpty());
  EXPECT_EQ(browser()->parentWidget(), h.app->win);
  EXPECT_TRUE(fs::is_regular_file(std::string(kRoot) + "/recipes/apps/firefox.yaml"));
  struct stat st {};
  ASSERT_EQ(::stat(kRoot, &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);  // handed to alice
  browser()->reject();
  testsupport::FlushDeletes();

  // With a collection there: the browser at once, the log untouched.
  const std::string log = h.Log();
  h.app->cookAction();
  EXPECT_EQ(ShownOne("downloadDialog"), nullptr);
  EXPECT_NE(browser(), nullptr);
  EXPECT_EQ(h.Log(), log);
  browser()->reject();
}

// Quitting while Cook's first download stalls ends the program at once, by the
// window's close request and by File, Quit, both delivered as the window
// system delivers them. The download dialog still cannot be closed itself.
TEST(CookActionTest, QuittingDuringTheFirstDownloadEndsAtOnce) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  Machine m;
  // The stalled download's signals, reachable whoever runs it.
  const std::string stall = "/home/stall";
  fs::create_directory(stall);
  fs::permissions(stall, fs::perms::all);
  AppHarness h;
  testsupport::WriteScript(h.tools.bin / "kettrin", ": >" + stall + "/held\nwhile [ ! -e " + stall +
                                                        "/release ]; do sleep 0.01; done\nexit 5\n");
  ScopedEnv path("PATH", h.tools.bin.Path());
  auto* win = h.app->win;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win));

  h.app->tbCook->click();
  ASSERT_TRUE(WaitUntil([&] { return testsupport::Exists(stall + "/held"); }));
  QPointer<QDialog> d = ShownOne("downloadDialog");
  ASSERT_NE(d, nullptr);
  d->reject();
  closeRequest(d);
  EXPECT_TRUE(d->isVisible());
  // Cook again shows the running download instead of starting another, also
  // once the download has written a part of the collection.
  testsupport::WriteFile(std::string(kRoot) + "/recipes/apps/partial.yaml", "name: Partial\n");
  h.app->tbCook->click();
  EXPECT_EQ(testsupport::Shown<QDialog>("downloadDialog").size(), 1u);
  EXPECT_EQ(browser(), nullptr);

  auto quitFromTheMenu = [&] {
    QMenuBar* bar = win->menuBar();
    QAction* file = bar->actions().value(0);
    QTest::mouseClick(win->windowHandle(), Qt::LeftButton, {},
                      bar->mapTo(win, bar->actionGeometry(file).center()));
    QMenu* menu = file->menu();
    if (!menu->isVisible()) return;  // the click did not reach the menu bar
    menu->setActiveAction(win->findChild<QAction*>(QStringLiteral("quitMenuItem")));
    QTest::keyClick(menu, Qt::Key_Return);
  };
  const std::pair<const char*, std::function<void()>> requests[] = {
      {"the window's close request", [&] { closeRequest(win); }},
      {"File, Quit", quitFromTheMenu},
  };
  for (const auto& [name, request] : requests) {
    // Quitting closed it along with every window; the download goes on.
    ASSERT_NE(d, nullptr);
    d->show();
    QTimer::singleShot(0, win, request);
    QTimer guard;  // a request that was dropped leaves the loop running
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QApplication::exit(99); });
    guard.start(10000);
    EXPECT_EQ(QApplication::exec(), 0) << name;
    EXPECT_TRUE(MessageTexts("infoDialog").isEmpty()) << name;
  }

  // The download is not stopped by quitting; let it end here.
  testsupport::WriteFile(stall + "/release", "");
  ASSERT_TRUE(WaitUntil([] { return !MessageTexts("errorDialog").isEmpty(); }));
  EXPECT_EQ(ShownOne("downloadDialog"), nullptr);
  testsupport::CloseMessageBoxes();
}

TEST(GRUBActionTest, RefusalsAndThePickersPath) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  Machine m;
  AppHarness h;
  h.app->grubBoot = {false, "This computer did not start through GRUB."};
  h.app->grubAction();
  EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"Boot ISO"});
  EXPECT_EQ(MessageTexts("infoDialog"), QStringList{"This computer did not start through GRUB."});
  testsupport::CloseMessageBoxes();

  h.app->grubBoot = {true, ""};
  h.app->setButtonsEnabled(true);
  h.app->tbGrub->click();  // the button starts the action
  EXPECT_EQ(MessageTexts("errorDialog"), QStringList{"open /home/dizezud: No such file or directory"});
  testsupport::CloseMessageBoxes();

  fs::create_directory(kNest);
  testsupport::WriteFile(std::string(kNest) + "/notes.txt", "");
  h.app->grubAction();
  EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"Boot ISO"});
  EXPECT_EQ(MessageTexts("infoDialog"), QStringList{"No ISO files found in /home/dizezud"});
  testsupport::CloseMessageBoxes();

  for (const char* name : {"b.iso", "a.iso", "c.ISO"}) testsupport::WriteFile(std::string(kNest) + "/" + name, "");
  auto picker = [] { return ShownOne("isoPickerDialog"); };
  auto pick = [&](int index, QDialogButtonBox::ButtonRole role) {
    h.app->grubAction();
    QDialog* d = picker();
    ASSERT_NE(d, nullptr);
    auto* select = d->findChild<QComboBox*>("isoSelect");
    ASSERT_EQ(select->count(), 3);
    EXPECT_EQ(select->itemText(0), "a.iso");
    EXPECT_EQ(select->itemText(2), "c.ISO");
    EXPECT_EQ(select->currentIndex(), 0);
    select->setCurrentIndex(index);
    testsupport::DialogButton(d, role)->click();
  };

  // Cancelled: nothing.
  pick(1, QDialogButtonBox::RejectRole);
  EXPECT_TRUE(MessageTexts("confirmDialog").isEmpty());

  // The own executable cannot be determined.
  h.app->ownExecutable = [] { return platform::Result<std::string>(platform::Fail("no executable here")); };
  pick(1, QDialogButtonBox::AcceptRole);
  EXPECT_EQ(MessageTexts("errorDialog"), QStringList{"no executable here"});
  EXPECT_TRUE(MessageTexts("confirmDialog").isEmpty());
  testsupport::CloseMessageBoxes();

  // Busy by the time Continue is pressed: the generic run refuses.
  h.app->ownExecutable = [] { return platform::Result<std::string>("/usr/bin/velmoras-gui"); };
  setBusy(*h.app, true);
  pick(1, QDialogButtonBox::AcceptRole);
  EXPECT_EQ(MessageTexts("infoDialog"), QStringList{QString::fromUtf8(kBusyText)});
  EXPECT_TRUE(MessageTexts("confirmDialog").isEmpty());
  testsupport::CloseMessageBoxes();
  setBusy(*h.app, false);

  // The confirmation names the chosen image between two empty lines; declined, nothing runs.
  pick(1, QDialogButtonBox::AcceptRole);
  EXPECT_EQ(MessageTitles("confirmDialog"), QStringList{"Boot ISO"});
  EXPECT_EQ(MessageTexts("confirmDialog"),
            QStringList{"Use this ISO in this computer's startup menu, replacing any previous Velmoras' Dizezud "
                        "entries?\n\n/home/dizezud/b.iso\n\nAfter this operation, you must update GRUB before "
                        "restarting to make the ISO available in the startup menu."});
  ASSERT_TRUE(AnswerConfirm(false));
  EXPECT_FALSE(h.Busy());
  EXPECT_EQ(h.tools.Recorded("calls"), "");
}

}  // namespace
}  // namespace velmoras::ui

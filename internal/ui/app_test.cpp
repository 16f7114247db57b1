/*
 * Tests the main window that buildApp builds, and the actions it drives. Covered are the window's
 * size and layout, how controls follow the remaster tool and the busy flag, and Create ISO in its
 * three modes with their password and passphrase dialogs. Also covered are elevation through sudo
 * or pkexec, the Kill, Clean and Update /etc/skel commands, the install offer, and accessibility
 * texts. Most tests build an AppHarness and start an action as a person would. They answer the
 * dialogs it opens, wait for the harness to go idle, and then compare the tool's recorded calls,
 * the log and the result text. Tests that touch /home/dizezud enter a private mount namespace and
 * mount an empty /home first.
 */
#include "internal/ui/app.hpp"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/dizezud/iso.hpp"
#include "internal/platform/process.hpp"
#include "internal/ui/dialogs.hpp"
#include "internal/ui/log_view.hpp"
#include "internal/ui/tab_remaster.hpp"
#include "internal/ui/toolbar.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"
#include "tests/support/widgets.hpp"

namespace velmoras::ui {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WaitUntil;

// Registered during static initialisation, so gtest sets this environment up before the first test
// and tears it down after the last.
[[maybe_unused]] auto* const privateSettings =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateSettings("app-test"));

// The shown message box with this title; null when there is none.
QMessageBox* openMessageBox(const QString& title) {
  // Info boxes are searched before confirmation boxes, and the first box with a matching title is
  // returned.
  for (auto* box : testsupport::Shown<QMessageBox>("infoDialog")) {
    if (box->windowTitle() == title) return box;
  }
  for (auto* box : testsupport::Shown<QMessageBox>("confirmDialog")) {
    if (box->windowTitle() == title) return box;
  }
  return nullptr;
}

// A PATH holding only a stand-in remaster tool (or nothing).
struct ToolPath {
  // The script prints a version line, which the app stores as dizezudVersion when it finds the
  // tool.
  explicit ToolPath(bool withTool) {
    if (withTool) testsupport::WriteScript(dir / "dizezud", "echo 'dizezud 9.9'\n");
  }
  TempDir dir;
  // The temporary directory comes first in PATH; /usr/bin and /bin follow so ordinary commands
  // still resolve. It is declared after dir, so dir exists when this is built.
  ScopedEnv path{"PATH", dir.Path() + ":/usr/bin:/bin"};
};

TEST(AppTest, WindowWithToolPresent) {
  ToolPath tool(true);
  auto app = buildApp(qApp, QByteArray());
  EXPECT_EQ(app->win->windowTitle(), "Velmoras GUI");
  // 900x700 is the size for scale 1, as WindowSizeFollowsTheScale shows.
  EXPECT_EQ(app->win->size(), QSize(900, 700));
  ASSERT_EQ(app->mainTabs->count(), 2);
  EXPECT_EQ(app->mainTabs->tabText(0), "Remaster");
  EXPECT_EQ(app->mainTabs->tabText(1), "Community");
  EXPECT_EQ(app->dizezudVersion, "dizezud 9.9");
  EXPECT_TRUE(app->toolPresent());
  EXPECT_EQ(app->explanationLabel->text(), "Select or hover over an action to view its description.");
  EXPECT_EQ(app->mode->Selected(), "Standard live");
  EXPECT_TRUE(app->result->text().isEmpty());

  // Every operation control follows the tool and the boot loader.
  for (bool grub : {false, true}) {
    app->grubBoot.Detected = grub;
    app->setButtonsEnabled(true);
    EXPECT_TRUE(app->tbCreateISO->isEnabled());
    EXPECT_TRUE(app->tbKill->isEnabled());
    EXPECT_TRUE(app->tbClean->isEnabled());
    EXPECT_TRUE(app->tbCook->isEnabled());
    EXPECT_TRUE(app->mode->isEnabled());
    EXPECT_EQ(app->tbGrub->isEnabled(), grub);
    app->setButtonsEnabled(false);
    for (QWidget* w : std::initializer_list<QWidget*>{app->tbCreateISO, app->tbKill, app->tbClean, app->tbCook,
                                                      app->tbGrub, app->mode}) {
      EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    }
    EXPECT_TRUE(app->tbDocs->isEnabled());
    EXPECT_TRUE(app->tbQuit->isEnabled());
  }
  // On screen, with what its showing posted run: no offer to install the tools.
  app->win->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app->win));
  // Runs the events queued by showing the window; that is where an install offer would appear.
  QApplication::processEvents();
  EXPECT_EQ(openMessageBox("velmoras-narvels CLI not found"), nullptr);
}

TEST(AppTest, MissingToolDisablesControlsAndOffersInstall) {
  ToolPath tool(false);
  auto app = buildApp(qApp, QByteArray());
  EXPECT_FALSE(app->toolPresent());
  EXPECT_TRUE(app->dizezudPath.empty());
  EXPECT_EQ(app->result->text().toStdString(), kMissingToolText);
  for (QWidget* w : std::initializer_list<QWidget*>{app->tbCreateISO, app->tbKill, app->tbClean, app->tbCook,
                                                    app->tbGrub, app->mode}) {
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  }
  // The Community tab stays usable without the tool.
  EXPECT_TRUE(app->mainTabs->widget(1)->isEnabled());

  // Whether the window was on screen when the offer appeared: only then does
  // the offer know where to centre itself.
  struct OfferWatch : QObject {
    App* app = nullptr;
    std::optional<bool> windowExposed;
    bool eventFilter(QObject* o, QEvent* e) override {
      auto* box = qobject_cast<QMessageBox*>(o);
      // Records only at the first message box that is shown, so later boxes cannot overwrite the
      // answer.
      if (e->type() == QEvent::Show && box != nullptr && !windowExposed) {
        // windowHandle is null until the window has been shown once, so it is checked first.
        windowExposed = app->win->windowHandle() != nullptr && app->win->windowHandle()->isExposed();
      }
      return false;
    }
  } watch;
  watch.app = app.get();
  qApp->installEventFilter(&watch);
  // Moved away from the origin so that centring on the window differs from sitting at the screen's
  // corner.
  app->win->move(150, 100);
  app->win->show();
  QMessageBox* offer = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (offer = openMessageBox("velmoras-narvels CLI not found")) != nullptr; }));
  qApp->removeEventFilter(&watch);
  EXPECT_EQ(offer->text().toStdString(),
            std::string(kMissingToolText) + "\n\nWould you like to install Velmoras Tools now?");
  EXPECT_EQ(watch.windowExposed, true);
  // The offer's horizontal centre must lie within two pixels of the window's.
  EXPECT_NEAR(offer->frameGeometry().center().x(), app->win->frameGeometry().center().x(), 2);
  testsupport::CloseMessageBoxes();
}

TEST(AppTest, QuitIsRefusedWhileBusyAndWorksAfter) {
  ToolPath tool(true);
  auto app = buildApp(qApp, QByteArray());
  app->win->show();
  {
    // isBusy is written only under busyMu, the lock the app takes when it reads the flag.
    std::lock_guard lock(app->busyMu);
    app->isBusy = true;
  }
  // The window's close button, Exit and quit() alike.
  app->win->close();
  // The close was refused, so the window is still shown and the refusal box follows.
  EXPECT_TRUE(app->win->isVisible());
  QMessageBox* refusal = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (refusal = openMessageBox("Operation in progress")) != nullptr; }));
  EXPECT_EQ(refusal->text(), "Please wait until the current operation finishes before closing Velmoras GUI.");
  testsupport::CloseMessageBoxes();
  app->tbQuit->click();
  EXPECT_NE(openMessageBox("Operation in progress"), nullptr);
  testsupport::CloseMessageBoxes();

  {
    std::lock_guard lock(app->busyMu);
    app->isBusy = false;
  }
  // Posted so the close happens inside the loop that exec starts below. exec returns 0 once the
  // window closes, while the guard would make it return 99.
  QTimer::singleShot(0, app->win, [&] { app->win->close(); });
  QTimer::singleShot(10000, app->win, [] { QApplication::exit(99); });  // guard against a hang
  // 0: the close request ended the loop, not the guard; and nothing was refused.
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(openMessageBox("Operation in progress"), nullptr);
}

TEST(AppTest, WindowSizeFollowsTheScale) {
  struct Case {
    float scale;
    QSize want;
  } cases[] = {{1.0f, {900, 700}}, {0.8f, {900, 700}}, {2.0f, {1800, 1400}}, {1.25f, {1125, 875}}, {1.5f, {1350, 1050}}};
  for (const auto& c : cases) EXPECT_EQ(windowSizeForScale(c.scale), c.want) << c.scale;
}

// topBarTabsLayout stacks its items. The first fills the whole area, and the second sits at its
// minimum size in the top-right corner, so 640−120=520 is its x.
TEST(AppTest, TopBarLiesOverTheTabStripCorner) {
  QWidget area;
  auto* layout = new topBarTabsLayout(&area);
  auto* tabs = new QWidget;
  tabs->setMinimumSize(300, 200);
  auto* buttons = new QWidget;
  buttons->setMinimumSize(120, 30);
  layout->addWidget(tabs);
  // With a single item the layout's minimum is that item's.
  EXPECT_EQ(layout->minimumSize(), QSize(300, 200));
  layout->setGeometry(QRect(0, 0, 640, 480));
  EXPECT_EQ(tabs->geometry(), QRect(0, 0, 640, 480));
  layout->addWidget(buttons);
  layout->setGeometry(QRect(0, 0, 640, 480));
  EXPECT_EQ(tabs->geometry(), QRect(0, 0, 640, 480));
  EXPECT_EQ(buttons->geometry(), QRect(520, 0, 120, 30));
  buttons->setMinimumSize(400, 30);
  EXPECT_EQ(layout->minimumSize(), QSize(400, 200));  // the larger of each, not the sum
}


// ---- Create ISO ---------------------------------------------------------------

namespace fs = std::filesystem;
using testsupport::AppHarness;
using testsupport::DialogButton;
using testsupport::FormRowLabels;
using testsupport::MessageTexts;
using testsupport::MessageTitles;
using testsupport::ShownOne;
using testsupport::TypeInto;

// Inside the test's private mount namespace: an empty /home, so the build
// directory /home/dizezud is the test's own.
void privateHome() {
  // ASSERT in a void helper only ends the helper; the calling test goes on after a failed mount.
  ASSERT_TRUE(testsupport::MountTmpfs("/home"));
}

// The newest image in /home/dizezud.
std::optional<fs::path> newestImage() {
  std::optional<fs::path> newest;
  // kNest must exist, since directory_iterator throws otherwise. Only a lowercase .iso extension
  // counts, and of two files with equal times the first one seen is kept.
  for (const auto& e : fs::directory_iterator(kNest)) {
    if (e.path().extension() == ".iso" &&
        (!newest || fs::last_write_time(e.path()) > fs::last_write_time(*newest))) {
      newest = e.path();
    }
  }
  return newest;
}

// The controls that a run disables and its end enables again. Boot ISO is left out because it also
// depends on GRUB detection.
std::vector<QWidget*> switchedControls(App& app) {
  return {app.mode, app.tbCreateISO, app.tbKill, app.tbClean, app.tbCook};
}

// Follows the tool's record format. modeFlag is empty or begins with a space: remasterCall("
// --clone") yields "args: remaster --clone --path /home/dizezud\npassphrase:(unset)\n", where
// (unset) marks no passphrase.
std::string remasterCall(const std::string& modeFlag, const std::string& passphrase = "(unset)") {
  return "args: remaster" + modeFlag + " --path /home/dizezud\npassphrase:" + passphrase + "\n";
}

// A record of sudo or pkexec without the shell step that the runner puts in
// front of the tool when a secret is on standard input.
std::string withoutShellStep(std::string recorded) {
  const std::string start = "/bin/sh -c while ";
  for (size_t at; (at = recorded.find(start)) != std::string::npos;) {
    // The step ends with the shell's name and the 32 hex digits of its marker.
    size_t end = at;
    // Tries each later " sh " until one is followed by exactly 32 lowercase hex digits and a
    // space. end+4 is the first digit and end+4+32 the space, and end+4+33 <= size keeps both in
    // range.
    do {
      end = recorded.find(" sh ", end + 1);
    } while (end != std::string::npos &&
             !(end + 4 + 33 <= recorded.size() && recorded[end + 4 + 32] == ' ' &&
               recorded.find_first_not_of("0123456789abcdef", end + 4) == end + 4 + 32));
    // No valid marker follows this start; since find would return the same position again, the
    // loop must stop here.
    if (end == std::string::npos) break;
    // Erases from the start of the step through the space after the marker, so the record goes on
    // with the command that followed, for example "sudo -S -p  <tool> ...".
    recorded.erase(at, end + 4 + 33 - at);
  }
  return recorded;
}

TEST(CreateISOTest, StandardLiveRunsAtOnceAndReportsTheNewImage) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  privateHome();
  // An image of an earlier run is never the new one.
  fs::create_directory(kNest);
  testsupport::WriteFile(std::string(kNest) + "/old.iso", "old");
  // Backdated by an hour, so the image written by the run is strictly newer and newestImage cannot
  // pick old.iso.
  fs::last_write_time(std::string(kNest) + "/old.iso", fs::file_time_type::clock::now() - std::chrono::hours(1));

  AppHarness h;
  h.app->tbCreateISO->click();
  // Started at once: no dialog, everything switched for the run.
  EXPECT_TRUE(h.Busy());
  EXPECT_EQ(h.Result(), "Remaster in progress…");
  EXPECT_FALSE(h.app->openFolder->isVisible());
  EXPECT_FALSE(h.app->howToBoot->isVisible());
  for (QWidget* w : switchedControls(*h.app)) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_TRUE(ShownOne("cloneAuthDialog") == nullptr && ShownOne("encryptedCloneDialog") == nullptr);
  EXPECT_EQ(h.Explanation(), "Create ISO: Remastering running system into a live ISO…");

  ASSERT_TRUE(h.WaitIdle());
  // Standard live adds no mode flag and hands over no passphrase.
  EXPECT_EQ(h.tools.Recorded("calls"), remasterCall(""));
  // The community participation line, the command echo, then the tool's
  // output (its two streams interleave freely).
  EXPECT_THAT(h.Log(), testing::StartsWith("[community] Community participation: disabled\n\n$ " + h.tools.ToolPath() +
                                           " remaster --path /home/dizezud\n\n"));
  // Lines from the tool's own output, found anywhere after the echo because its streams
  // interleave.
  EXPECT_THAT(h.Log(), testing::HasSubstr("\n==> Remastering this system into a clean live system\n"));
  EXPECT_THAT(h.Log(), testing::HasSubstr("\nISO image ready: /home/dizezud/velmoras-live-"));

  auto image = newestImage();
  ASSERT_TRUE(image.has_value());
  EXPECT_THAT(image->filename().string(), testing::StartsWith("velmoras-live-2"));
  // The expected result is built from the newest image's path and its size as HumanSize formats
  // it.
  const std::string want =
      "ISO created: " + image->string() + " (" + dizezud::HumanSize(static_cast<int64_t>(fs::file_size(*image))) + ")";
  EXPECT_EQ(h.Result(), want);
  EXPECT_TRUE(h.app->openFolder->isVisible());
  EXPECT_TRUE(h.app->howToBoot->isVisible());
  for (QWidget* w : switchedControls(*h.app)) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"Remaster completed"});
  EXPECT_EQ(MessageTexts("infoDialog"),
            QStringList{QString::fromStdString("Velmoras’ Dizezud finished successfully.\n\n" + want)});
  EXPECT_TRUE(MessageTexts("errorDialog").isEmpty());
  testsupport::CloseMessageBoxes();

  // Open ISO folder opens the image's directory.
  h.app->openFolder->click();
  // The opener's record is waited for rather than read at once; it receives the image's directory,
  // not the image.
  EXPECT_TRUE(WaitUntil([&] { return h.tools.Recorded("xdg-open") == "/home/dizezud\n"; }))
      << h.tools.Recorded("xdg-open");
  {
    testsupport::TempDir empty;
    // With an empty PATH no opener can be found, and the click shows the error below instead.
    ScopedEnv noOpener("PATH", empty.Path());
    h.app->openFolder->click();
  }
  EXPECT_EQ(MessageTexts("errorDialog"), QStringList{"xdg-open not found"});
}

TEST(CreateISOTest, FailedRunAndRunWithoutImage) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  privateHome();
  // Exit 1 is a failure shown as an error box. Exit 0 without a new image counts as success with
  // its own text. In both cases the tool stops before writing an image, so neither case shows the
  // folder and boot buttons.
  struct Case {
    const char* exit;
    std::string result;
    QStringList errors, infos;
  } cases[] = {
      {"1", "Remaster failed: exit status 1", {"exit status 1"}, {}},
      {"0",
       "Remaster completed, but no new ISO was found in the selected directory.",
       {},
       {"Velmoras’ Dizezud finished successfully.\n\nRemaster completed, but no new ISO was found in the selected "
        "directory."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    AppHarness h;
    h.tools.Set("exit", c.exit);
    h.app->tbCreateISO->click();
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.Result(), c.result);
    EXPECT_EQ(MessageTexts("errorDialog"), c.errors);
    EXPECT_EQ(MessageTexts("infoDialog"), c.infos);
    EXPECT_THAT(h.Log(), testing::HasSubstr("\n==> Stopping before the image is written"));
    EXPECT_FALSE(h.app->openFolder->isVisible());
    EXPECT_FALSE(h.app->howToBoot->isVisible());
    for (QWidget* w : switchedControls(*h.app)) EXPECT_TRUE(w->isEnabled());
  }
}

TEST(CreateISOTest, SystemCloneAsksForThePasswordOnlyWhenSudoWantsOne) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  privateHome();
  const std::string clone = remasterCall(" --clone");
  // Root runs without sudo. uid 1000 first probes with "sudo -n true" and opens the password
  // dialog only when the probe fails. The password then goes on standard input with an empty
  // prompt, hence the two spaces after -p.
  struct Case {
    const char* name;
    uid_t uid;
    bool sudoOK;
    std::optional<QString> password;  // typed into the dialog; none: no dialog expected
    std::string sudo;                 // what sudo was asked; with the tool's path for <tool>
  } cases[] = {
      {"root", 0, false, std::nullopt, ""},
      {"sudo without password", 1000, true, std::nullopt, "sudo -n true\nsudo -n true\nsudo <tool> remaster --clone --path /home/dizezud\n"},
      {"password asked", 1000, false, " s3cret ", "sudo -n true\nsudo -S -p  <tool> remaster --clone --path /home/dizezud\npassword: s3cret \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h(true, c.uid);
    if (c.sudoOK) h.tools.Set("sudo-ok");
    h.app->mode->SetSelected("System clone");
    h.app->tbCreateISO->click();
    if (c.password) {
      QDialog* d = ShownOne("cloneAuthDialog");
      ASSERT_NE(d, nullptr);
      EXPECT_FALSE(h.Busy());
      // The spaces around the password are kept: the sudo record shows "password: s3cret "
      // unchanged.
      TypeInto(d, "passwordEntry", *c.password);
      DialogButton(d, QDialogButtonBox::AcceptRole)->click();
    } else {
      EXPECT_EQ(ShownOne("cloneAuthDialog"), nullptr);
    }
    EXPECT_TRUE(h.Busy());
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.tools.Recorded("calls"), clone);
    std::string sudo = c.sudo;
    // 6 is the length of "<tool>", which is replaced by the harness's tool path.
    if (auto at = sudo.find("<tool>"); at != std::string::npos) sudo.replace(at, 6, h.tools.ToolPath());
    EXPECT_EQ(withoutShellStep(h.tools.Recorded("sudo")), sudo);
    EXPECT_THAT(h.Result(), testing::StartsWith("ISO created: /home/dizezud/velmoras-live-clone-"));
    if (c.password) {
      // The password never reaches the log, whichever way sudo received it.
      EXPECT_THAT(h.Log(), testing::Not(testing::HasSubstr("s3cret")));
    }
  }
}

TEST(CreateISOTest, CancelledOrBlankPasswordStartsNothing) {
  AppHarness h(true, 1000);
  h.app->mode->SetSelected("System clone");
  h.app->logView->Append("earlier output\n");
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "blank");
    h.app->tbCreateISO->click();
    QDialog* d = ShownOne("cloneAuthDialog");
    ASSERT_NE(d, nullptr);
    // Whitespace only counts as blank and is refused with an error, while cancelling refuses
    // without a message.
    TypeInto(d, "passwordEntry", cancel ? "s3cret" : " \t ");
    DialogButton(d, cancel ? QDialogButtonBox::RejectRole : QDialogButtonBox::AcceptRole)->click();
    EXPECT_EQ(MessageTexts("errorDialog"), cancel ? QStringList{} : QStringList{"password cannot be empty"});
    testsupport::CloseMessageBoxes();
    EXPECT_FALSE(h.Busy());
    EXPECT_EQ(h.Result(), "");
    // The log's text keeps no final line break, so the earlier line reads without its newline.
    EXPECT_EQ(h.Log(), "earlier output");
    for (QWidget* w : switchedControls(*h.app)) EXPECT_TRUE(w->isEnabled());
  }
  EXPECT_EQ(h.tools.Recorded("calls"), "");
  // Each opening of the dialog probed sudo once, and the dialog was opened twice.
  EXPECT_EQ(h.tools.Recorded("sudo"), "sudo -n true\nsudo -n true\n");  // the probes alone
}

TEST(CreateISOTest, EncryptedCloneHandsThePassphraseOnThroughTheEnvironmentOnly) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  privateHome();
  // The passphrase comes from the typed text, otherwise from the stored default setting, otherwise
  // from the built-in default. The admin row appears only for a non-root user whose sudo needs a
  // password.
  struct Case {
    const char* name;
    uid_t uid;
    bool sudoOK;
    std::optional<QString> stored;  // the default passphrase setting
    QString typed;                  // in both passphrase fields
    std::string want;               // what the tool receives
    bool adminRow;
  } cases[] = {
      {"root, typed", 0, false, std::nullopt, "Zebra 42!", "Zebra 42!", false},
      {"root, stored default", 0, false, "Tulips-7", "", "Tulips-7", false},
      {"root, built-in default", 0, false, std::nullopt, "", "marigolds", false},
      {"sudo without password", 1000, true, std::nullopt, "Zebra 42!", "Zebra 42!", false},
      {"password asked", 1000, false, std::nullopt, "Zebra 42!", "Zebra 42!", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      // The setting is written or removed per case, and removed again after the loop, so later
      // tests do not see it.
      QSettings().setValue(kDefaultLUKSPassphraseKey, *c.stored);
    } else {
      QSettings().remove(kDefaultLUKSPassphraseKey);
    }
    AppHarness h(true, c.uid);
    if (c.sudoOK) h.tools.Set("sudo-ok");
    h.app->mode->SetSelected("Encrypted clone");
    h.app->tbCreateISO->click();
    QDialog* d = ShownOne("encryptedCloneDialog");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(FormRowLabels(d).contains("Admin Password"), c.adminRow);
    TypeInto(d, "luksEntry", c.typed);
    TypeInto(d, "luksConfirmEntry", c.typed);
    if (c.adminRow) TypeInto(d, "adminEntry", "adm1n");
    DialogButton(d, QDialogButtonBox::AcceptRole)->click();
    ASSERT_TRUE(h.WaitIdle());
    // The tool receives the passphrase in its environment, which its recorded "passphrase:" line
    // shows.
    EXPECT_EQ(h.tools.Recorded("calls"), remasterCall(" --crypted", c.want));
    EXPECT_THAT(h.Result(), testing::StartsWith("ISO created: /home/dizezud/velmoras-live-crypted-"));
    // Never on a command line, never in the log.
    EXPECT_THAT(h.tools.Recorded("sudo"), testing::Not(testing::HasSubstr(c.want)));
    EXPECT_THAT(h.Log(), testing::Not(testing::HasSubstr(c.want)));
    if (c.adminRow) {
      // The admin password reaches sudo on standard input, as its record shows.
      EXPECT_THAT(h.tools.Recorded("sudo"), testing::HasSubstr("\npassword:adm1n\n"));
    }
  }
  QSettings().remove(kDefaultLUKSPassphraseKey);
}

TEST(CreateISOTest, EncryptedCloneMismatchStartsNothing) {
  AppHarness h;
  h.app->mode->SetSelected("Encrypted clone");
  h.app->tbCreateISO->click();
  QDialog* d = ShownOne("encryptedCloneDialog");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(FormRowLabels(d), QStringList({"", "LUKS Passphrase", "Confirm Passphrase"}));  // root: no admin row
  TypeInto(d, "luksEntry", "one");
  TypeInto(d, "luksConfirmEntry", "two");
  DialogButton(d, QDialogButtonBox::AcceptRole)->click();
  EXPECT_EQ(MessageTexts("errorDialog"), QStringList{"LUKS passphrases do not match"});
  EXPECT_FALSE(h.Busy());
  EXPECT_EQ(h.Result(), "");
  EXPECT_EQ(h.tools.Recorded("calls"), "");
}

// AppHarness(false) has no tool, so the buttons are disabled. The start-up offer is declined, and
// then createISO is called directly.
TEST(CreateISOTest, MissingToolIsAnError) {
  AppHarness h(false);
  ASSERT_TRUE(h.DeclineStartupOffer());
  h.app->createISO();
  EXPECT_EQ(MessageTexts("errorDialog"), QStringList{"Velmoras’ Dizezud was not found in PATH"});
  EXPECT_FALSE(h.Busy());
}

// ---- Elevation when only one way works ---------------------------------------------

TEST(ElevationTest, PkexecWithoutSudoAsksForNoPassword) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  privateHome();
  for (const char* mode : {"System clone", "Encrypted clone"}) {
    SCOPED_TRACE(mode);
    AppHarness h(true, 1000);
    // With sudo hidden only pkexec remains, so neither clone mode asks the user for a password.
    h.tools.HideSystem({"sudo"});
    h.app->mode->SetSelected(mode);
    h.app->tbCreateISO->click();
    // System clone records --clone with no passphrase; Encrypted clone replaces it below with
    // --crypted and the passphrase.
    std::string call = remasterCall(" --clone");
    if (std::string(mode) == "Encrypted clone") {
      QDialog* d = ShownOne("encryptedCloneDialog");
      ASSERT_NE(d, nullptr);
      EXPECT_FALSE(FormRowLabels(d).contains("Admin Password"));
      TypeInto(d, "luksEntry", "Zebra 42!");
      TypeInto(d, "luksConfirmEntry", "Zebra 42!");
      DialogButton(d, QDialogButtonBox::AcceptRole)->click();
      call = remasterCall(" --crypted", "Zebra 42!");
    } else {
      EXPECT_EQ(ShownOne("cloneAuthDialog"), nullptr);
    }
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.tools.Recorded("calls"), call);
    EXPECT_THAT(h.Result(), testing::StartsWith("ISO created: ")) << h.Log();
    // Once the shell step is removed, the pkexec record begins with the tool path.
    EXPECT_THAT(withoutShellStep(h.tools.Recorded("pkexec")), testing::StartsWith("pkexec " + h.tools.ToolPath()));
  }
}

TEST(ElevationTest, SudoWithoutPkexecAsksForThePasswordBeforeEveryRun) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  privateHome();
  struct Case {
    const char* name;
    std::function<void(App&)> start;
    std::string call, result;
  } cases[] = {
      {"Standard live", [](App& a) { a.tbCreateISO->click(); }, remasterCall(""), "ISO created: "},
      {"Kill",
       [](App& a) {
         a.tbKill->click();
         ASSERT_TRUE(testsupport::AnswerConfirm(true));
       },
       "args: kill\npassphrase:(unset)\n", "Kill (delete previous ISOs) completed successfully."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h(true, 1000);
    // Only sudo remains, so for uid 1000 even Standard live and Kill open the password dialog
    // before every run.
    h.tools.HideSystem({"pkexec"});

    // Cancelled: nothing runs.
    c.start(*h.app);
    QDialog* d = ShownOne("cloneAuthDialog");
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(h.Busy());
    DialogButton(d, QDialogButtonBox::RejectRole)->click();
    EXPECT_FALSE(h.Busy());
    EXPECT_EQ(h.tools.Recorded("calls"), "");

    c.start(*h.app);
    d = ShownOne("cloneAuthDialog");
    ASSERT_NE(d, nullptr);
    TypeInto(d, "passwordEntry", " s3cret ");
    DialogButton(d, QDialogButtonBox::AcceptRole)->click();
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.tools.Recorded("calls"), c.call);
    EXPECT_THAT(h.Result(), testing::StartsWith(c.result)) << h.Log();
    // The password went to sudo on standard input with its spaces kept, and the log never shows
    // it.
    EXPECT_THAT(withoutShellStep(h.tools.Recorded("sudo")),
                testing::HasSubstr("\nsudo -S -p  " + h.tools.ToolPath() + " "));
    EXPECT_THAT(h.tools.Recorded("sudo"), testing::HasSubstr("\npassword: s3cret \n"));
    EXPECT_THAT(h.Log(), testing::Not(testing::HasSubstr("s3cret")));
  }
}

// ---- The busy rule -------------------------------------------------------------

TEST(BusyRuleTest, ActionsDuringARemasterAreRefusedAndQuitWaitsForIt) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  privateHome();
  AppHarness h;
  // hold makes the tool write its held marker and wait for release, so the checks below run while
  // the run is in progress.
  h.tools.Set("hold");
  h.app->tbCreateISO->click();
  ASSERT_TRUE(WaitUntil([&] { return testsupport::Exists(h.tools.rec / "held"); }));

  // The long refusal is for actions started while busy; a dialog confirmed after another run began
  // gets the shorter one checked below.
  const QString busy = "Another operation is currently in progress. Please wait until it completes.";
  QAction* skel = h.app->win->findChild<QAction*>("skelMenuItem");
  ASSERT_NE(skel, nullptr);
  EXPECT_TRUE(skel->isEnabled());  // stays enabled; the action refuses
  for (auto start : std::vector<std::function<void()>>{[&] { skel->trigger(); }, [&] { h.app->createISO(); },
                                                       [&] { h.app->killAction(); }, [&] { h.app->cleanAction(); }}) {
    start();
    EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"Busy"});
    EXPECT_EQ(MessageTexts("infoDialog"), QStringList{busy});
    EXPECT_TRUE(MessageTexts("confirmDialog").isEmpty());
    testsupport::CloseMessageBoxes();
  }
  // Closing is refused by every road while the run goes on.
  for (auto close : std::vector<std::function<void()>>{[&] { h.app->win->close(); }, [&] { h.app->tbQuit->click(); },
                                                       [&] { h.app->win->findChild<QAction*>("quitMenuItem")->trigger(); }}) {
    close();
    EXPECT_TRUE(h.app->win->isVisible());
    EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"Operation in progress"});
    testsupport::CloseMessageBoxes();
  }
  EXPECT_EQ(h.Result(), "Remaster in progress…");

  h.tools.Set("release");
  ASSERT_TRUE(h.WaitIdle());
  EXPECT_THAT(h.Result(), testing::StartsWith("ISO created: "));
  testsupport::CloseMessageBoxes();
  // After the run the same request quits at once.
  QTimer::singleShot(0, h.app->win, [&] { h.app->tbQuit->click(); });
  QTimer::singleShot(10000, h.app->win, [] { QApplication::exit(99); });  // guard against a hang
  EXPECT_EQ(QApplication::exec(), 0);
}

TEST(BusyRuleTest, DialogsConfirmedAfterAnotherRunBegan) {
  AppHarness h(true, 1000);  // the clone dialog asks for the password
  h.tools.Set("hold");
  // Three dialogs open while nothing runs yet.
  h.app->tbKill->click();
  // Each confirmation is found by its text, so the three open dialogs can be told apart.
  QMessageBox* kill = AppHarness::Message("confirmDialog", "Delete previous ISOs and clean the build nest (/home/dizezud)?");
  ASSERT_NE(kill, nullptr);
  h.app->mode->SetSelected("System clone");
  h.app->tbCreateISO->click();
  QDialog* clone = ShownOne("cloneAuthDialog");
  ASSERT_NE(clone, nullptr);
  h.app->tbClean->click();
  QMessageBox* clean =
      AppHarness::Message("confirmDialog", "Clean log rotation, package manager cache, and host system remnants?");
  ASSERT_NE(clean, nullptr);

  // Clean starts (through pkexec: sudo wants a password) and holds.
  clean->button(QMessageBox::Yes)->click();
  ASSERT_TRUE(WaitUntil([&] { return testsupport::Exists(h.tools.rec / "held"); }));
  EXPECT_EQ(h.Result(), "Clean system remnants in progress…");
  const std::string log = h.Log();

  // The remaster is dropped without a word.
  TypeInto(clone, "passwordEntry", "s3cret");
  DialogButton(clone, QDialogButtonBox::AcceptRole)->click();
  EXPECT_TRUE(MessageTexts("infoDialog").isEmpty());
  EXPECT_TRUE(MessageTexts("errorDialog").isEmpty());
  EXPECT_EQ(h.Result(), "Clean system remnants in progress…");

  // Kill gets the shorter refusal.
  kill->button(QMessageBox::Yes)->click();
  EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"Busy"});
  EXPECT_EQ(MessageTexts("infoDialog"), QStringList{"Another operation is currently in progress."});
  testsupport::CloseMessageBoxes();
  // Neither the dropped remaster nor the refused Kill wrote anything to the log.
  EXPECT_EQ(h.Log(), log);

  h.tools.Set("release");
  ASSERT_TRUE(h.WaitIdle());
  EXPECT_EQ(h.Result(), "Clean system remnants completed successfully.");
  EXPECT_EQ(h.tools.Recorded("calls"), "args: tools clean\npassphrase:(unset)\n");
  // No password went to sudo on standard input for this run; pkexec ran the tool instead.
  EXPECT_THAT(h.tools.Recorded("sudo"), testing::Not(testing::HasSubstr("-S")));
  EXPECT_EQ(h.tools.Recorded("pkexec"), "pkexec " + h.tools.ToolPath() + " tools clean\n");
}

// ---- Kill, Clean, Update /etc/skel ------------------------------------------------

struct ToolAction {
  // Doubles as the confirmation's title and the prefix of the result text.
  const char* title;
  std::function<void(App&)> start;  // as a person starts it
  std::string args;
  // The confirmation text the action must show before anything runs.
  QString prompt;
};

// Each action is started as a person would: Kill and Clean by their buttons, Update /etc/skel by
// its menu item.
std::vector<ToolAction> toolActions() {
  return {
      {"Kill (delete previous ISOs)", [](App& a) { a.tbKill->click(); }, "kill",
       "Delete previous ISOs and clean the build nest (/home/dizezud)?"},
      {"Clean system remnants", [](App& a) { a.tbClean->click(); }, "tools clean",
       "Clean log rotation, package manager cache, and host system remnants?"},
      {"Update /etc/skel", [](App& a) { a.win->findChild<QAction*>("skelMenuItem")->trigger(); }, "tools skel",
       "Create /etc/skel based on the current user's configurations?"},
  };
}

TEST(ToolCommandTest, ConfirmRunAndReport) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  privateHome();
  for (const auto& action : toolActions()) {
    SCOPED_TRACE(action.title);
    const QString title = QString::fromUtf8(action.title);
    AppHarness h;
    h.app->logView->Append("earlier output\n");

    // Declined: nothing runs, nothing changes.
    action.start(*h.app);
    EXPECT_EQ(MessageTitles("confirmDialog"), QStringList{title});
    EXPECT_EQ(MessageTexts("confirmDialog"), QStringList{action.prompt});
    ASSERT_TRUE(testsupport::AnswerConfirm(false));
    EXPECT_FALSE(h.Busy());
    EXPECT_EQ(h.Result(), "");
    EXPECT_EQ(h.Log(), "earlier output");

    // Accepted and successful.
    fs::create_directories(kNest);
    testsupport::WriteFile(std::string(kNest) + "/left.iso", "left");
    action.start(*h.app);
    ASSERT_TRUE(testsupport::AnswerConfirm(true));
    EXPECT_TRUE(h.Busy());
    EXPECT_EQ(h.Result(), title.toStdString() + " in progress…");
    ASSERT_TRUE(h.WaitIdle());
    const QString done = title + " completed successfully.";
    EXPECT_EQ(h.Result(), done.toStdString());
    EXPECT_EQ(MessageTitles("infoDialog"), QStringList{title});
    EXPECT_EQ(MessageTexts("infoDialog"), QStringList{done});
    EXPECT_THAT(h.Log(), testing::StartsWith("$ " + h.tools.ToolPath() + " " + action.args + "\n\n"));
    EXPECT_THAT(h.Log(), testing::HasSubstr("\n==> "));
    EXPECT_EQ(testsupport::Exists(std::string(kNest) + "/left.iso"), action.args != "kill");
    for (QWidget* w : switchedControls(*h.app)) EXPECT_TRUE(w->isEnabled());
    EXPECT_FALSE(h.app->openFolder->isVisible());
    testsupport::CloseMessageBoxes();

    // Accepted and failing.
    h.tools.Set("exit", "1");
    action.start(*h.app);
    ASSERT_TRUE(testsupport::AnswerConfirm(true));
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.Result(), title.toStdString() + " failed: exit status 1");
    EXPECT_EQ(MessageTexts("errorDialog"), QStringList{"exit status 1"});
    EXPECT_TRUE(MessageTexts("infoDialog").isEmpty());
    EXPECT_THAT(h.Log(), testing::StartsWith("$ " + h.tools.ToolPath() + " " + action.args + "\n\n"));
    for (QWidget* w : switchedControls(*h.app)) EXPECT_TRUE(w->isEnabled());
    // Two runs reached the tool, the successful one and the failing one; the declined start never
    // did.
    EXPECT_EQ(h.tools.Recorded("calls"), "args: " + action.args + "\npassphrase:(unset)\n" + "args: " +
                                             action.args + "\npassphrase:(unset)\n");
  }
}

TEST(ToolCommandTest, MissingToolIsReportedBeforeAnyConfirmation) {
  AppHarness h(false);
  ASSERT_TRUE(h.DeclineStartupOffer());
  for (const auto& action : toolActions()) {
    SCOPED_TRACE(action.title);
    // The buttons are disabled without the tool; the actions refuse all the same.
    if (std::string(action.args) == "tools skel") {
      action.start(*h.app);
    } else if (std::string(action.args) == "kill") {
      h.app->killAction();
    } else {
      h.app->cleanAction();
    }
    EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"velmoras-narvels CLI not found"});
    EXPECT_EQ(MessageTexts("infoDialog"), QStringList{QString::fromUtf8(kMissingToolText)});
    EXPECT_TRUE(MessageTexts("confirmDialog").isEmpty());
    testsupport::CloseMessageBoxes();
    EXPECT_FALSE(h.Busy());
  }
}

TEST(ToolCommandTest, TheToolIsFoundAgainAfterEveryRun) {
  AppHarness h(false);
  ASSERT_TRUE(h.DeclineStartupOffer());
  const std::string wrapper = h.tools.bin / "dizezud";
  h.tools.InstallTool();
  // Moved out of PATH, so the app sees no tool while a copy waits in rec for the first case's
  // script to restore.
  fs::rename(wrapper, h.tools.rec / "dizezud");  // installed by the run below
  ASSERT_FALSE(h.app->toolPresent());

  struct Case {
    const char* name;
    std::string script;
    bool tool;
    std::string result;
  } cases[] = {
      {"installs the tool", "cp '" + (h.tools.rec / "dizezud") + "' '" + wrapper + "'", true,
       "Install completed successfully."},
      {"fails, tool stays", "exit 3", true, "Install failed: exit status 3"},
      {"removes the tool", "rm '" + wrapper + "'", false, "Install completed successfully."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty prompt runs at once. After every run, successful or not, the app looks the tool up
    // again and sets its controls, path and version to match.
    h.app->runCommand("Install", "/bin/sh", {"-c", c.script}, "", "");
    EXPECT_TRUE(MessageTexts("confirmDialog").isEmpty());  // no prompt, no confirmation
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.Result(), c.result);
    EXPECT_EQ(h.app->toolPresent(), c.tool);
    EXPECT_EQ(h.app->dizezudPath, c.tool ? wrapper : "");
    EXPECT_EQ(h.app->dizezudVersion, c.tool ? "dizezud 0.9.0 (stand-in)" : "");
    // The remaster controls follow the tool, Cook only the run.
    for (QWidget* w : {static_cast<QWidget*>(h.app->mode), static_cast<QWidget*>(h.app->tbCreateISO),
                       static_cast<QWidget*>(h.app->tbKill), static_cast<QWidget*>(h.app->tbClean)}) {
      EXPECT_EQ(w->isEnabled(), c.tool) << w->objectName().toStdString();
    }
    EXPECT_EQ(h.app->createISOMenuItem->isEnabled(), c.tool);
    // Cook follows only the run, never the tool, so it is enabled again in every case.
    EXPECT_TRUE(h.app->tbCook->isEnabled());
    testsupport::CloseMessageBoxes();
  }
}

TEST(ToolCommandTest, SuccessTextOfTheActionReplacesTheDefault) {
  AppHarness h;
  // A non-empty success text replaces "<title> completed successfully." in both the result and the
  // info box.
  h.app->runCommand("Boot ISO", "/bin/sh", {"-c", "echo saved"}, "", "ISO boot entry saved.\n\nRestart.");
  ASSERT_TRUE(h.WaitIdle());
  EXPECT_EQ(h.Result(), "ISO boot entry saved.\n\nRestart.");
  EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"Boot ISO"});
  EXPECT_EQ(MessageTexts("infoDialog"), QStringList{"ISO boot entry saved.\n\nRestart."});
  // The echo joins the executable and its arguments with spaces, followed by an empty line and
  // then the output.
  EXPECT_EQ(h.Log(), "$ /bin/sh -c echo saved\n\nsaved");
}

// ---- Install Velmoras Tools ----------------------------------------------------------

TEST(RepoActionTest, OfferAndMenuLeadToTheInstallConfirmation) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  // A private /etc lets the test choose the distribution ID that the repository command reads.
  ASSERT_TRUE(testsupport::OverlayDir("/etc"));
  testsupport::ReplaceFile("/etc/os-release", "ID=debian\n");
  const QString prompt =
      "Add the official repository and signing keys, then automatically install Velmoras’ Dizezud and Velmoras "
      "Kettrin?\n\nOn Arch/Manjaro this also performs the system upgrade required when refreshing package databases.";
  AppHarness h(false);
  // The start-up offer leads to the repository confirmation, not straight to a run.
  ASSERT_TRUE(WaitUntil([] { return !MessageTexts("confirmDialog").isEmpty(); }));
  ASSERT_TRUE(testsupport::AnswerConfirm(true));
  EXPECT_EQ(MessageTitles("confirmDialog"), QStringList{"Install Velmoras Tools"});
  EXPECT_EQ(MessageTexts("confirmDialog"), QStringList{prompt});
  ASSERT_TRUE(testsupport::AnswerConfirm(false));
  EXPECT_FALSE(h.Busy());

  QAction* install = h.app->win->findChild<QAction*>("installToolsMenuItem");
  ASSERT_NE(install, nullptr);
  install->trigger();
  EXPECT_EQ(MessageTexts("confirmDialog"), QStringList{prompt});
  ASSERT_TRUE(testsupport::AnswerConfirm(false));

  // A distribution the repository command does not know: its error, no confirmation.
  testsupport::ReplaceFile("/etc/os-release", "ID=gentoo\n");
  install->trigger();
  EXPECT_TRUE(MessageTexts("confirmDialog").isEmpty());
  EXPECT_EQ(MessageTexts("errorDialog"), QStringList{"Package setup is not supported on distribution \"gentoo\""});
  EXPECT_EQ(h.tools.Recorded("calls"), "");
}

// What assistive technology is told about a widget.
QString accessibleText(QWidget* w, QAccessible::Text t) {
  // An empty string when the widget has no accessible interface, so a missing interface fails the
  // checks below.
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
  return iface != nullptr ? iface->text(t) : QString();
}

TEST(AccessibilityTest, EveryControlSaysWhatItIsAndActionButtonsWhatTheyDo) {
  testsupport::AppHarness h;
  App& app = *h.app;
  EXPECT_EQ(accessibleText(app.logView->Grid, QAccessible::Name), "Operation log");
  EXPECT_EQ(accessibleText(app.result, QAccessible::Name), "Result");
  EXPECT_EQ(accessibleText(app.mode, QAccessible::Name), "Remaster mode");

  int actionButtons = 0;
  for (int tab = 0; tab < app.mainTabs->count(); ++tab) {
    app.mainTabs->setCurrentIndex(tab);
    for (QWidget* w : app.win->findChildren<QWidget*>()) {
      // Widgets hidden within the window, such as the other tab's, are skipped.
      if (!w->isVisibleTo(app.win)) continue;
      auto* label = qobject_cast<QLabel*>(w);
      // A control is any button, scroll area, line edit, or label that shows a pixmap; text-only
      // labels need no name.
      const bool control = qobject_cast<QAbstractButton*>(w) != nullptr ||
                           qobject_cast<QAbstractScrollArea*>(w) != nullptr ||
                           qobject_cast<QLineEdit*>(w) != nullptr || (label != nullptr && !label->pixmap().isNull());
      if (control) {
        EXPECT_FALSE(accessibleText(w, QAccessible::Name).isEmpty())
            << w->metaObject()->className() << " " << w->objectName().toStdString();
      }
      // Every action button shows on the first tab (the top bar on every tab).
      if (auto* b = dynamic_cast<actionButton*>(w); b != nullptr && tab == 0) {
        ++actionButtons;
        const QString description = accessibleText(b, QAccessible::Description);
        EXPECT_FALSE(description.isEmpty()) << b->text().toStdString();
        // Hovering must put that same description into the explanation label.
        b->onHoverIn();
        EXPECT_EQ(QString::fromStdString(h.Explanation()), description) << b->text().toStdString();
      }
    }
  }
  EXPECT_GE(actionButtons, 10);  // toolbar, top bar, the log's Copy and Clear
}

}  // namespace
}  // namespace velmoras::ui

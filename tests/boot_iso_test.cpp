// Boot ISO from the window to the custom GRUB file: the built program in its
// GRUB configuration mode, elevated by the generic run, with the stand-in
// remaster tool, on /etc/grub.d/40_custom inside a private mount namespace.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <QComboBox>
#include <QDialog>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/ui/app.hpp"
#include "internal/ui/toolbar.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"
#include "tests/support/widgets.hpp"

namespace velmoras {
namespace {

namespace fs = std::filesystem;
using testsupport::MessageTexts;
using testsupport::MessageTitles;

// The returned pointer is never used; the call only registers the environment before main runs,
// and gtest owns the object from then on.
[[maybe_unused]] auto* const privateSettings =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateSettings("boot-iso-test"));

constexpr const char* kCustom = "/etc/grub.d/40_custom";
// A script header of the kind GRUB custom files carry: `tail -n +3 $0` prints the file from its
// third line on, so the user's own "Mine" entry must survive the edit byte for byte.
const std::string kHeader = "#!/bin/sh\nexec tail -n +3 $0\nmenuentry \"Mine\" {\n}\n";

TEST(BootISOTest, FromThePickerToTheWrittenEntry) {
  // Every mount below lands inside the private namespace, so the real /etc and /home stay
  // untouched.
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  ASSERT_TRUE(testsupport::OverlayDir("/etc"));
  fs::create_directories("/etc/grub.d");
  ASSERT_TRUE(testsupport::MountTmpfs("/etc/grub.d"));
  ASSERT_TRUE(testsupport::MountTmpfs("/home"));
  testsupport::ReplaceFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
  testsupport::ReplaceFile("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\nalice:x:1001:1001::/home/alice:/bin/bash\n");
  testsupport::ReplaceFile("/etc/group", "root:x:0:\nalice:x:1001:\n");
  // SUDO_USER names alice, whom the replaced passwd and group files place under the tmpfs /home,
  // so the elevated program's start-up finds her home there.
  testsupport::ScopedEnv sudoUser("SUDO_USER", "alice");
  fs::create_directories("/home/alice");
  testsupport::ReplaceFile(kCustom, kHeader, 0755);
  fs::create_directories(ui::kNest);
  // Two images give the picker a choice: index 1 must be velmoras-live.iso, the image every
  // expectation below names.
  for (const char* name : {"older.iso", "velmoras-live.iso"}) testsupport::WriteFile(std::string(ui::kNest) + "/" + name, "ISO");

  testsupport::AppHarness h;
  const char* gui = std::getenv("VELMORAS_GUI");
  ASSERT_NE(gui, nullptr);
  // The elevated command is built from ownExecutable, so pointing it at the built program makes
  // the run go through main's GRUB mode; the log check below expects exactly this path.
  h.app->ownExecutable = [exe = std::string(gui)] { return platform::Result<std::string>(exe); };
  h.app->grubBoot = {true, ""};
  h.app->setButtonsEnabled(true);

  h.app->tbGrub->click();
  QDialog* picker = testsupport::ShownOne("isoPickerDialog");
  ASSERT_NE(picker, nullptr);
  picker->findChild<QComboBox*>("isoSelect")->setCurrentIndex(1);
  testsupport::DialogButton(picker, QDialogButtonBox::AcceptRole)->click();
  // The confirmation comes after the picker; the progress text is checked before WaitIdle, while
  // the job is still running.
  ASSERT_TRUE(testsupport::AnswerConfirm(true));
  EXPECT_EQ(h.Result(), "Boot ISO in progress…");
  ASSERT_TRUE(h.WaitIdle());

  const QString success =
      "ISO boot entry saved. Update GRUB before restarting.\n\nOn Debian/Ubuntu, run in a terminal:\nsudo "
      "update-grub\n\nOn other distributions, use the GRUB update command provided by your distribution. Then "
      "restart and select the ISO from the startup menu.";
  EXPECT_EQ(h.Result(), success.toStdString()) << h.Log();
  EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"Boot ISO"});
  EXPECT_EQ(MessageTexts("infoDialog"), QStringList{success});
  const std::string iso = std::string(ui::kNest) + "/velmoras-live.iso";
  // The log opens with the command line and a blank line: program, option, tool path, image.
  EXPECT_THAT(h.Log(), testing::StartsWith("$ " + std::string(gui) + " --configure-narvels-grub " +
                                           h.tools.ToolPath() + " " + iso + "\n\n"));
  EXPECT_THAT(h.Log(), testing::HasSubstr("ISO boot entry saved; previous marked Dizezud entries replaced."));
  // The tool received `tools grub40 <image>` and no passphrase variable.
  EXPECT_EQ(h.tools.Recorded("calls"), "args: tools grub40 " + iso + "\npassphrase:(unset)\n");

  // The header stays; one marked entry of the chosen image follows it.
  const std::string custom = testsupport::ReadFile(kCustom);
  EXPECT_THAT(custom, testing::StartsWith(kHeader + "# >>> velmoras-narvels start: velmoras-live.iso <<<\n"));
  EXPECT_THAT(custom, testing::HasSubstr(iso));
  EXPECT_THAT(custom, testing::EndsWith("# >>> velmoras-narvels end: velmoras-live.iso <<<\n"));
  // The backup holds the file from before the edit, header only.
  EXPECT_EQ(testsupport::ReadFile(std::string(kCustom) + ".velmoras-gui.bak"), kHeader);
}

}  // namespace
}  // namespace velmoras

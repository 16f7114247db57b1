/*
 * Table-driven checks that each mode label yields the expected argument list and description.
 * Labels that differ only slightly (other case, a trailing blank, empty) must fall back to the
 * standard live output. The working directory must reach the arguments untouched.
 */
#include "internal/dizezud/remaster.hpp"

#include <gtest/gtest.h>

#include "internal/dizezud/adapter.hpp"

namespace velmoras::dizezud {
namespace {

TEST(RemasterTest, ArgumentsAndDescriptionPerMode) {
  const std::string standardText = "Create a clean live system without user accounts or personal data.";
  const std::vector<std::string> standardArgs = {"remaster", "--path", "/home/dizezud"};
  struct Case {
    RemasterMode mode;
    std::vector<std::string> args;
    std::string description;
  } cases[] = {
      {ModeStandardLive, standardArgs, standardText},
      {ModeSystemClone,
       {"remaster", "--clone", "--path", "/home/dizezud"},
       "Include users, configurations and data in an unencrypted clone."},
      {ModeEncryptedClone,
       {"remaster", "--crypted", "--path", "/home/dizezud"},
       "Create an encrypted clone; passphrase and parameters are requested by Dizezud."},
      // Anything but the exact labels is the standard live system.
      {"system clone", standardArgs, standardText},
      {"Encrypted Clone", standardArgs, standardText},
      {"System clone ", standardArgs, standardText},
      {"", standardArgs, standardText},
  };
  for (const auto& c : cases) {
    // The mode is printed in quotes so that an empty or blank-padded label stays visible in a
    // failure message.
    EXPECT_EQ(CLIAdapter{}.RemasterArgs(c.mode, "/home/dizezud"), c.args) << '"' << c.mode << '"';
    EXPECT_EQ(ModeDescription(c.mode), c.description) << '"' << c.mode << '"';
  }
  // Pins the label texts themselves, since modes are matched by their exact string.
  EXPECT_EQ(ModeStandardLive, "Standard live");
  EXPECT_EQ(ModeSystemClone, "System clone");
  EXPECT_EQ(ModeEncryptedClone, "Encrypted clone");
}

TEST(RemasterTest, WorkingDirectoryPassedUnchanged) {
  // A directory with a space and a trailing slash must come out as one unchanged argument, neither
  // split nor trimmed.
  EXPECT_EQ(CLIAdapter{}.RemasterArgs(ModeSystemClone, "/tmp/build dir/"),
            (std::vector<std::string>{"remaster", "--clone", "--path", "/tmp/build dir/"}));
}

}  // namespace
}  // namespace velmoras::dizezud

/*
 * Tests CLIAdapter::Detect by putting an executable script named dizezud on PATH and checking the
 * path, version text and error it reports. The table cases cover trimming, the found-path fallback
 * and the undetermined suffix. Other tests cover a tool that cannot start, a missing tool that
 * must run nothing, and the script in the source tree's standins directory, which is driven by
 * environment variables.
 */
#include "internal/dizezud/adapter.hpp"

#include <gtest/gtest.h>

#include "internal/platform/process.hpp"
#include "tests/support/support.hpp"

namespace velmoras::dizezud {
namespace {

using testsupport::Exists;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::WriteScript;

// Prefix of the version text Detect falls back to when the tool prints nothing but white space.
const std::string kFound = "Velmoras\u2019 Dizezud found: ";

// The last case checks how the tool is launched: stderr is merged into stdout in write order, the
// only argument is version, and stdin is empty, so read fails.
TEST(DetectTest, VersionTextFromTheToolsRun) {
  struct Case {
    std::string name;
    std::string script;  // body of the tool; "{path}" in `want` is its path
    std::string want;
  } cases[] = {
      {"version line", "printf 'dizezud 2.4.1\\n'\n", "dizezud 2.4.1"},
      {"two lines, outer space trimmed", "printf '  dizezud 2.4.1\\nbuild 7\\r\\n\\n'\n", "dizezud 2.4.1\nbuild 7"},
      {"only white space", "printf ' \\n\\t\\r\\n'\n", kFound + "{path}"},
      {"exit 1 after printing", "echo dizezud 2.4.1; exit 1\n", "dizezud 2.4.1 (version undetermined)"},
      {"silent failure", "exit 3\n", kFound + "{path} (version undetermined)"},
      {"both streams in write order, one argument, no input",
       "echo \"args:$#:$1\"; echo to-stderr >&2; if read -r l; then echo input; else echo no-input; fi\n",
       "args:1:version\nto-stderr\nno-input"},
  };
  for (const auto& c : cases) {
    TempDir bin;
    WriteScript(bin / "dizezud", c.script);
    ScopedEnv path("PATH", testsupport::PathWith(bin.Path()));
    Detection d = CLIAdapter{}.Detect();
    EXPECT_FALSE(d.err.has_value()) << c.name;
    EXPECT_EQ(d.path, bin / "dizezud") << c.name;
    std::string want = c.want;
    // Six is the length of {path}; the placeholder is replaced by the path Detect reports.
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, d.path);
    EXPECT_EQ(d.version, want) << c.name;
  }
}

TEST(DetectTest, ToolThatCannotStart) {
  TempDir bin;
  // Mode 0755 lets the PATH lookup succeed, so err stays unset even though the missing interpreter
  // stops the run from starting.
  WriteFile(bin / "dizezud", "#!/nonexistent/interpreter\n", 0755);
  ScopedEnv path("PATH", bin.Path());
  Detection d = CLIAdapter{}.Detect();
  EXPECT_FALSE(d.err.has_value());
  EXPECT_EQ(d.path, bin / "dizezud");
  EXPECT_EQ(d.version, kFound + bin / "dizezud" + " (version undetermined)");
}

TEST(DetectTest, NoToolOnPathStartsNothing) {
  TempDir bin;
  // Not executable, so not the tool; it would leave a mark if anything ran it.
  WriteFile(bin / "dizezud", "#!/bin/sh\ntouch '" + (bin / "ran") + "'\n", 0644);
  ScopedEnv path("PATH", bin.Path());
  Detection d = CLIAdapter{}.Detect();
  // Detect returns before it fills in path or version, so both stay empty.
  ASSERT_TRUE(d.err.has_value());
  EXPECT_TRUE(d.err->Is(platform::ErrNotFound));
  EXPECT_EQ(d.err->Message(), "exec: \"dizezud\": executable file not found in $PATH");
  EXPECT_EQ(d.path, "");
  EXPECT_EQ(d.version, "");
  EXPECT_FALSE(Exists(bin / "ran"));
}

TEST(DetectTest, ProjectStandIn) {
  const std::string standins = testsupport::SourceDir() + "/standins";
  ScopedEnv path("PATH", testsupport::PathWith(standins));
  const std::string tool = standins + "/dizezud";
  {
    Detection d = CLIAdapter{}.Detect();
    EXPECT_FALSE(d.err.has_value());
    EXPECT_EQ(d.path, tool);
    EXPECT_NE(d.version, "");
    EXPECT_EQ(d.version.find(kFound), std::string::npos) << d.version;
    EXPECT_EQ(d.version.find("undetermined"), std::string::npos) << d.version;
  }
  {
    // With STANDIN_QUIET set, the expected text is the bare fallback with no suffix, so the quiet
    // run must still exit cleanly.
    ScopedEnv quiet("STANDIN_QUIET", "1");
    EXPECT_EQ(CLIAdapter{}.Detect().version, kFound + tool);
  }
  {
    // With STANDIN_EXIT set, the run fails but its output is still used, so the suffix follows
    // real version text rather than the fallback.
    ScopedEnv fail("STANDIN_EXIT", "1");
    std::string version = CLIAdapter{}.Detect().version;
    EXPECT_TRUE(version.ends_with(" (version undetermined)")) << version;
    EXPECT_FALSE(version.starts_with(kFound)) << version;
  }
}

}  // namespace
}  // namespace velmoras::dizezud

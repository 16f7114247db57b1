// Runs the tool contract (contract_test.sh beside this file) against the
// stand-ins of standins/, or, with VELMORAS_CONTRACT_TOOLS=installed, against
// the `dizezud` and `kettrin` already first on PATH.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/platform/process.hpp"
#include "tests/support/support.hpp"

namespace velmoras {
namespace {

using testsupport::ScopedEnv;

// Gives the PATH for the script: the caller's own PATH, or empty if unset, when
// VELMORAS_CONTRACT_TOOLS is exactly "installed"; for any other value or none, PATH with the
// source tree's standins directory added.
std::string ToolsPath() {
  const char* which = std::getenv("VELMORAS_CONTRACT_TOOLS");
  if (which != nullptr && std::string(which) == "installed") {
    const char* path = std::getenv("PATH");
    return path ? path : "";
  }
  return testsupport::PathWith(testsupport::SourceDir() + "/standins");
}

// Standard error is merged into the piped output so a failing part prints everything in one
// stream; a launch failure comes back as the exit error with no output.
platform::Output RunPart(const std::string& part) {
  ScopedEnv path("PATH", ToolsPath());
  auto r = platform::RunCollect({.path = "/bin/sh",
                                 .args = {testsupport::SourceDir() + "/tests/contract_test.sh", part},
                                 .out = platform::Stdio::Pipe,
                                 .err = platform::Stdio::Stdout});
  if (!r) return {.exit = r.error()};
  return *r;
}

// The script reports a part it cannot run with status 77; the tests turn that into a skip by
// matching RunCollect's exit message.
bool Skipped(const platform::Output& r) { return r.exit && r.exit->Message() == "exit status 77"; }

TEST(ContractTest, CommandsOutsideTheBuildDirectory) {
  auto r = RunPart("tools");
  if (Skipped(r)) GTEST_SKIP() << r.out;
  EXPECT_FALSE(r.exit.has_value()) << r.exit->Message() << "\n" << r.out;
}

TEST(ContractTest, BuildDirectoryCommands) {
  if (!testsupport::CanUnshareMounts()) GTEST_SKIP() << "needs private mount namespaces";
  auto r = RunPart("builddir");
  if (Skipped(r)) GTEST_SKIP() << r.out;
  EXPECT_FALSE(r.exit.has_value()) << r.exit->Message() << "\n" << r.out;
}

}  // namespace
}  // namespace velmoras

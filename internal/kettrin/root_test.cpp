/*
 * Tests the recipe-root helpers: the root path for a sudo target user, and a table of directory
 * layouts, each built in a fresh temporary directory and checked against the expected
 * missing-or-empty answer.
 */
#include "internal/kettrin/root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/support/support.hpp"

namespace velmoras::kettrin {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

void MakeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }
void Link(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

TEST(GetKettrinRootTest, InTheTargetUsersHome) {
  testsupport::ScopedEnv user("SUDO_USER", "nobody");
  testsupport::ScopedEnv pkexec("PKEXEC_UID", std::nullopt);
  auto got = GetKettrinRoot();
  ASSERT_TRUE(got.has_value());
  // This holds only where the passwd entry for nobody has /nonexistent as its home.
  EXPECT_EQ(*got, "/nonexistent/.kettrin");
}

TEST(IsKettrinDirMissingOrEmptyTest, Table) {
  // Each case builds the recipe root `r` inside a fresh directory `t`.
  using Build = std::function<void(const std::string& t, const std::string& r)>;
  struct Case {
    std::string name;
    Build build;
    bool want;
  } cases[] = {
      {"missing", [](auto&, auto&) {}, true},
      {"a regular file", [](auto&, auto& r) { WriteFile(r, "x"); }, true},
      {"empty", [](auto&, auto& r) { MakeDir(r); }, true},
      {"empty recipes and .git",
       [](auto&, auto& r) {
         MakeDir(r);
         // An empty recipes directory and .git are both passed over, so the root still counts as
         // empty.
         MakeDir(r + "/recipes");
         MakeDir(r + "/.git");
       },
       true},
      {"a recipe below recipes", [](auto&, auto& r) { WriteFile(r + "/recipes/base/x.yaml", ""); }, false},
      {"only a hidden file in recipes", [](auto&, auto& r) { WriteFile(r + "/recipes/.keep", ""); }, false},
      {"recipes is a link to a full directory",
       [](auto& t, auto& r) {
         WriteFile(t + "/elsewhere/base/x.yaml", "");
         MakeDir(r);
         // stat follows the recipes link, so the full directory behind it is read.
         Link(t + "/elsewhere", r + "/recipes");
       },
       false},
      {"recipes is a plain file", [](auto&, auto& r) { WriteFile(r + "/recipes", "x"); }, true},
      {"only readme.yml at the top", [](auto&, auto& r) { WriteFile(r + "/readme.yml", ""); }, false},
      {"only a directory extra", [](auto&, auto& r) { MakeDir(r), MakeDir(r + "/extra"); }, false},
      {"only a hidden directory other than .git and .github",
       [](auto&, auto& r) { MakeDir(r), MakeDir(r + "/.cache"); }, false},
      {"README.md, .git and .github",
       [](auto&, auto& r) {
         // README.md is neither a recipe name nor a directory, and both hidden directories are
         // ignored.
         WriteFile(r + "/README.md", "");
         MakeDir(r + "/.git");
         MakeDir(r + "/.github");
       },
       true},
      {"NOTES.YAML: the suffix is case-sensitive", [](auto&, auto& r) { WriteFile(r + "/NOTES.YAML", ""); }, true},
      {"a link to a directory does not count",
       [](auto& t, auto& r) {
         MakeDir(t + "/d");
         MakeDir(r);
         // ReadDir reports the link as a link, not as a directory, so it does not make a
         // collection.
         Link(t + "/d", r + "/d");
       },
       true},
      {"a dangling link named like a recipe",
       [](auto&, auto& r) {
         MakeDir(r);
         // Only the name is checked for the suffix; the link target need not exist.
         Link("/nowhere", r + "/x.yaml");
       },
       false},
      {"the root is a link to a collection",
       [](auto& t, auto& r) {
         WriteFile(t + "/real/recipes/base/x.yaml", "");
         // The root itself is a link; both stat and opendir follow it to the real collection.
         Link(t + "/real", r);
       },
       false},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps the layouts from seeing each other.
    TempDir t;
    std::string r = t / ".kettrin";
    c.build(t.Path(), r);
    EXPECT_EQ(IsKettrinDirMissingOrEmpty(r), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velmoras::kettrin

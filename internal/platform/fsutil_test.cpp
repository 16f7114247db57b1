/*
 * Checks CleanPath and JoinPath against tables of inputs and wanted results, and checks ReadDir's
 * order, entry types and error message on a temporary directory.
 */
#include "internal/platform/fsutil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/support.hpp"

namespace velmoras::platform {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

TEST(FsUtilTest, CleanAndJoinPaths) {
  struct Case {
    std::string in, want;
  } clean[] = {
      {"", "."},           {"/", "/"},          {"//a//b/", "/a/b"}, {"a/./b/.", "a/b"},
      {"/a/b/../c", "/a/c"}, {"/../a", "/a"},   {"a/../..", ".."},   {"../a/..", ".."},
      {"./", "."},         {"/home/dizezud/", "/home/dizezud"},
  };
  // For "../a/..", the leading ".." is kept and the last ".." pops "a", leaving "..".
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;

  EXPECT_EQ(JoinPath("/home/dizezud/", "x.iso"), "/home/dizezud/x.iso");
  EXPECT_EQ(JoinPath("/home/user", ".kettrin"), "/home/user/.kettrin");
  EXPECT_EQ(JoinPath("", "x.iso"), "x.iso");
  EXPECT_EQ(JoinPath("dir", ""), "dir");
  // Both parts empty give an empty string, whereas CleanPath of an empty path gives ".".
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(FsUtilTest, ReadDirSortsByteWiseAndReportsOwnTypes) {
  TempDir d;
  WriteFile(d / "b", "");
  WriteFile(d / "B", "");
  WriteFile(d / ".hidden", "");
  ASSERT_EQ(::mkdir((d / "a").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a", (d / "link").c_str()), 0);
  auto r = ReadDir(d.Path());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::vector<std::pair<std::string, mode_t>> got;
  for (const auto& e : *r) got.emplace_back(e.name, e.type);
  std::vector<std::pair<std::string, mode_t>> want = {
      {".hidden", S_IFREG}, {"B", S_IFREG}, {"a", S_IFDIR}, {"b", S_IFREG}, {"link", S_IFLNK}};
  EXPECT_EQ(got, want);

  auto missing = ReadDir(d / "missing");
  ASSERT_FALSE(missing.has_value());
  // The message is "open PATH: " followed by the strerror text.
  EXPECT_EQ(missing.error().Message(), "open " + (d / "missing") + ": No such file or directory");
}

TEST(FsUtilTest, JoinPath) {
  struct Case {
    const char *dir, *name, *want;
  } cases[] = {
      {"/home/alice", ".config", "/home/alice/.config"},
      {"/home/alice/", ".config", "/home/alice/.config"},
      {"/home", "a/../b", "/home/b"},
      {"/", "..", "/"},
      {"rel//x/.", "y", "rel/x/y"},
      {"", ".config", ".config"},
      {"..", "x", "../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

}  // namespace
}  // namespace velmoras::platform

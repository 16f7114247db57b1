#include "internal/kettrin/recipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/process.hpp"
#include "tests/support/support.hpp"

namespace velmoras::kettrin {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// One recipe root holding every case of the search; `recipes` below it.
class FindRecipesTest : public testing::Test {
 protected:
  void SetUp() override {
    // Names, categories and relative paths.
    Put("base/firefox.yaml", "version: 1\ndescription: Browser\n");
    Put("base/extra/x.yml", "");  // an empty file is a recipe with every key absent
    Put("top.yaml", "name: Top\n");
    Put("misc/NOTES.YAML", "hostname: true\n");  // any scalar is text, as written
    Put("misc/.base.yaml", "name: 42\n");
    Put("misc/Vendor/V.yaml", "description: \"\\n\\n  Kept inside  \\n\\n\"\n");
    Put("misc/spaced.yaml", "name: \"  Spaced  \"\nversion: 1.5\nunknown: [1, 2]\n");
    Put("misc/full.yml",
        "name: Full\nhostname: box\nsysroot: /srv/root\ninclude: [base/firefox, misc/top]\n"
        "profiles:\n  zeta: {a: 1}\n  alpha:\n  mid: {}\n");
    Put("misc/multi.yaml", "name: First\n---\nname: Second\n");  // only the first document counts
    Put("misc/notes.txt", "name: NotARecipe\n");
    // The first file of a category and name wins: depth-first, names in byte order.
    Put("apps/m/inner.yaml", "name: Dup\ndescription: deep\n");
    Put("apps/n.yaml", "name: Dup\ndescription: later\n");
    // Directories that contribute nothing, at any depth.
    Put("vendor/a.yaml", "name: InVendor\n");
    Put("misc/node_modules/a.yaml", "name: InNodeModules\n");
    Put("misc/deep/sysroot/a.yaml", "name: InSysroot\n");
    Put("misc/.git/a.yaml", "name: InGit\n");
    // Files the reader rejects.
    Put("bad/profiles-list.yaml", "name: P\nprofiles: [a, b]\n");
    Put("bad/profile-value-list.yaml", "name: PV\nprofiles:\n  a: [1]\n");
    Put("bad/include-text.yaml", "name: I\ninclude: base/firefox\n");
    Put("bad/version-text.yaml", "name: V\nversion: one\n");
    Put("bad/name-list.yaml", "name: [a]\n");
    Put("bad/syntax.yaml", "name: [unclosed\n");
    Put("bad/top-list.yaml", "- name: L\n");
    // A link to a file is read through; a link to a directory is not entered;
    // a FIFO is no recipe and must not hang the search.
    WriteFile(tmp / "outside.yaml", "name: Linked\n");
    ASSERT_EQ(::mkdir((recipes + "/links").c_str(), 0755), 0);
    Link(tmp / "outside.yaml", recipes + "/links/l.yaml");
    Link(recipes + "/base", recipes + "/links/dir");
    ASSERT_EQ(::mkfifo((recipes + "/links/fifo.yaml").c_str(), 0644), 0);
    // Found again through the second directory of a search.
    Put(tmp / "more/apps/c.yaml", "name: Dup\n", true);
    Put(tmp / "more/apps/other.yaml", "name: Other\n", true);
  }

  void Put(const std::string& rel, const std::string& content, bool absolute = false) {
    WriteFile(absolute ? rel : recipes + "/" + rel, content);
  }
  static void Link(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  }

  // "Category|Name|RelPath" of each item, in result order.
  static std::vector<std::string> Keys(const std::vector<RecipeItem>& items) {
    std::vector<std::string> out;
    for (const auto& r : items) out.push_back(r.Category + "|" + r.Name + "|" + r.RelPath);
    return out;
  }

  TempDir tmp;
  std::string root = tmp / ".kettrin";
  std::string recipes = root + "/recipes";

  const std::vector<std::string> all = {
      "apps|Dup|apps/m/inner.yaml",
      "base|firefox|base/firefox.yaml",
      "base|x|base/extra/x.yml",
      "general|Top|top.yaml",
      "links|Linked|links/l.yaml",
      "misc|  Spaced  |misc/spaced.yaml",
      "misc|42|misc/.base.yaml",
      "misc|First|misc/multi.yaml",
      "misc|Full|misc/full.yml",
      "misc|NOTES|misc/NOTES.YAML",
      "misc|V|misc/Vendor/V.yaml",
  };
};

TEST_F(FindRecipesTest, SearchDirectories) {
  std::vector<std::string> withMore = all;
  withMore.insert(withMore.begin() + 1, "apps|Other|apps/other.yaml");
  ASSERT_EQ(::symlink(recipes.c_str(), (tmp / "link").c_str()), 0);
  WriteFile(tmp / "vendor/apps/a.yaml", "name: A\n");

  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    std::vector<std::string> want;
  } cases[] = {
      {"recipes, then the root itself", {recipes, root}, all},
      {"the root alone is hidden", {root}, {}},
      {"missing and non-directories are passed over", {tmp / "missing", tmp / "outside.yaml", recipes}, all},
      {"a later directory loses a duplicate", {recipes, tmp / "more"}, withMore},
      {"a search directory that is a link", {tmp / "link"}, {}},
      {"a search directory named vendor", {tmp / "vendor"}, {}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = FindRecipes(c.dirs);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(Keys(*got), c.want) << c.name;
  }
}

TEST_F(FindRecipesTest, RelativeDirectoryGivesAbsolutePaths) {
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root.c_str()), 0);
  auto got = FindRecipes({"./recipes/base/../"});
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(Keys(*got), all);
  EXPECT_EQ((*got)[1].Path, recipes + "/base/firefox.yaml");
}

TEST_F(FindRecipesTest, Fields) {
  auto got = FindRecipes({recipes});
  ASSERT_TRUE(got.has_value());
  std::map<std::string, RecipeItem> byRel;
  for (const auto& r : *got) byRel[r.RelPath] = r;

  const RecipeItem& full = byRel["misc/full.yml"];
  EXPECT_EQ(full.Path, recipes + "/misc/full.yml");
  EXPECT_EQ(full.Hostname, "box");
  EXPECT_EQ(full.Sysroot, "/srv/root");
  EXPECT_EQ(full.Include, (std::vector<std::string>{"base/firefox", "misc/top"}));
  EXPECT_EQ(full.Profiles, (std::vector<std::string>{"alpha", "mid", "zeta"}));

  EXPECT_EQ(byRel["apps/m/inner.yaml"].Description, "deep");
  EXPECT_EQ(byRel["misc/Vendor/V.yaml"].Description, "Kept inside");
  EXPECT_EQ(byRel["misc/NOTES.YAML"].Hostname, "true");
  const RecipeItem& empty = byRel["base/extra/x.yml"];
  EXPECT_TRUE(empty.Description.empty() && empty.Include.empty() && empty.Profiles.empty());
}

// Enough files to be read on several threads: the first file in walk order
// still wins, whichever thread decoded it.
TEST(FindRecipesManyTest, FirstInWalkOrderWins) {
  TempDir tmp;
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 100; ++i) {
      char file[32];
      std::snprintf(file, sizeof file, "c%d/f%03d.yaml", c, i);
      WriteFile(tmp / file, "name: R" + std::to_string(i % 25) + "\ndescription: " + file + "\n");
    }
  }
  auto got = FindRecipes({tmp.Path()});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 4u * 25);
  for (const auto& r : *got) {
    char want[32];
    std::snprintf(want, sizeof want, "%s/f%03d.yaml", r.Category.c_str(), std::stoi(r.Name.substr(1)));
    EXPECT_EQ(r.Description, want);
  }
}

// Recipes are small: a file past 1 MiB is passed over like an unreadable one,
// and its size never decides an allocation (a link to a sparse file of a
// terabyte must not take the program down).
TEST(FindRecipesSizeTest, LargeFilesArePassedOver) {
  TempDir tmp;
  constexpr size_t kLimit = 1u << 20;
  // A valid recipe of exactly `size` bytes.
  auto recipe = [](const std::string& name, size_t size) {
    std::string text = "name: " + name + "\n#";
    text.resize(size, 'x');
    text.back() = '\n';
    return text;
  };
  WriteFile(tmp / "r/small.yaml", "name: Small\n");
  WriteFile(tmp / "r/at-limit.yaml", recipe("AtLimit", kLimit));
  WriteFile(tmp / "r/past-limit.yaml", recipe("PastLimit", kLimit + 1));
  const std::string sparse = tmp / "sparse";
  WriteFile(sparse, "name: Sparse\n");
  ASSERT_EQ(::truncate(sparse.c_str(), 1ll << 40), 0);
  ASSERT_EQ(::symlink(sparse.c_str(), (tmp / "r/sparse.yaml").c_str()), 0);
  WriteFile(tmp / "r/sparse-hole.yaml", "name: SparseHere\n");
  ASSERT_EQ(::truncate((tmp / "r/sparse-hole.yaml").c_str(), 64ll << 20), 0);

  auto got = FindRecipes({tmp / "r"});
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> names;
  for (const auto& r : *got) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"AtLimit", "Small"}));
}

// As root the recipe tree is the user's, who may have planted anything in it:
// nothing but a regular file is ever opened, and only the user's own files
// (or what root made) are read. Not as root, links are read through as the
// user may read them (this process is root, so everything here is readable).
TEST(FindRecipesAsRootTest, WhatTheUserPlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to a user";
  constexpr uid_t kUser = 4321;
  constexpr uid_t kOther = 4322;
  TempDir tmp;
  auto make = [](const std::string& path, const std::string& content, uid_t owner, int mode = 0644) {
    WriteFile(path, content, mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
  };
  auto dir = [](const std::string& path, uid_t owner) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
  };
  auto link = [](const std::string& target, const std::string& path, uid_t owner) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
  };
  const std::string home = tmp / "home";
  const std::string root = home + "/.kettrin";
  const std::string recipes = root + "/recipes";
  for (const std::string& d : {home, home + "/mine", root, recipes, recipes + "/general"}) dir(d, kUser);
  dir(recipes + "/system", 0);
  dir(recipes + "/other", kOther);

  // Root's files, and things the user cannot make but can link to.
  const std::string secret = tmp / "secret.yaml", rootFile = tmp / "root.yaml", device = tmp / "null";
  make(secret, "name: Secret\ndescription: root only\n", 0, 0600);
  make(rootFile, "name: HardRoot\n", 0);
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  // The user's own.
  const std::string fifo = home + "/mine/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::lchown(fifo.c_str(), kUser, kUser), 0);
  make(home + "/mine/own.yaml", "name: Own\n", kUser);
  make(home + "/mine/twice.yaml", "name: Twice\n", kUser);

  const std::string general = recipes + "/general/";
  link(home + "/mine/own.yaml", general + "own.yaml", kUser);
  make(general + "plain.yaml", "name: Plain\n", kUser);
  link(secret, general + "secret.yaml", kUser);
  link(device, general + "device.yaml", kUser);
  link(fifo, general + "fifo.yaml", kUser);
  ASSERT_EQ(::link(rootFile.c_str(), (general + "hard.yaml").c_str()), 0);
  ASSERT_EQ(::link((home + "/mine/twice.yaml").c_str(), (general + "twice.yaml").c_str()), 0);
  make(general + "root-alone.yaml", "name: RootAlone\n", 0);  // its other name gone, as after a rename over it
  make(recipes + "/system/made.yaml", "name: RootMade\n", 0);
  make(recipes + "/other/o.yaml", "name: Other\n", kOther);

  struct Case {
    std::string what, relPath, name;
    bool asRoot, notRoot;
  } cases[] = {
      {"the user's link to their own file", "general/own.yaml", "Own", true, true},
      {"the user's plain file", "general/plain.yaml", "Plain", true, true},
      {"a link to a root-only file", "general/secret.yaml", "Secret", false, true},
      {"a link to a device", "general/device.yaml", "device", false, false},
      {"a link to a FIFO", "general/fifo.yaml", "fifo", false, false},
      {"a hard link to a root file", "general/hard.yaml", "HardRoot", false, true},
      {"the user's file with a second name", "general/twice.yaml", "Twice", false, true},
      {"a file of root's alone in the user's directory", "general/root-alone.yaml", "RootAlone", false, true},
      {"a directory that root made", "system/made.yaml", "RootMade", true, true},
      {"a directory of another user", "other/o.yaml", "Other", false, true},
  };

  // Every open for reading of what must never be opened shows here; opens
  // that only locate a file (O_PATH) do not, on kernels since 6.5.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const auto& path : {secret, rootFile, device, fifo}) {
    ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0) << path;
  }
  auto opened = [&] {
    char buf[4096];
    return ::read(watch, buf, sizeof buf) > 0;
  };
  {
    int probe = ::open(secret.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    if (opened()) {
      ::close(watch);
      GTEST_SKIP() << "this kernel reports O_PATH opens";
    }
  }

  for (bool asRoot : {true, false}) {
    if (!asRoot) platform::SetEffectiveUIDForTesting(kUser);
    auto got = FindRecipes({recipes, root});
    ASSERT_TRUE(got.has_value());
    std::map<std::string, std::string> names;  // RelPath -> Name
    for (const auto& r : *got) names[r.RelPath] = r.Name;
    for (const auto& c : cases) {
      bool want = asRoot ? c.asRoot : c.notRoot;
      const char* as = asRoot ? " (as root)" : " (not root)";
      EXPECT_EQ(names.contains(c.relPath), want) << c.what << as;
      if (want) {
        EXPECT_EQ(names[c.relPath], c.name) << c.what << as;
      }
      // What the recipe browser shows of it.
      auto text = ReadRecipeFile(recipes + "/" + c.relPath);
      EXPECT_EQ(text.has_value(), want) << c.what << as;
      if (text) {
        EXPECT_EQ(*text, testsupport::ReadFile(recipes + "/" + c.relPath)) << c.what << as;
      }
    }
    if (asRoot) {
      for (const auto& r : *got) EXPECT_NE(r.Description, "root only");
      EXPECT_FALSE(opened()) << "a file the user planted was opened";
    }
  }
  platform::SetEffectiveUIDForTesting(std::nullopt);
  ::close(watch);
}

TEST(GroupByCategoryTest, Table) {
  auto item = [](std::string category, std::string name) {
    return RecipeItem{.Name = std::move(name), .Category = std::move(category)};
  };
  struct Case {
    std::string name;
    std::vector<RecipeItem> in;
    std::vector<std::string> want;  // "Group: names", in order
  } cases[] = {
      {"empty", {}, {}},
      {"categories sorted, an empty one is general",
       {item("b", "z"), item("a", "y"), item("", "x"), item("b", "c"), item("general", "a")},
       {"a: y", "b: c z", "general: a x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& g : GroupByCategory(c.in)) {
      std::string line = g.Name + ":";
      for (const auto& r : g.Recipes) line += " " + r.Name;
      got.push_back(line);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The item of an empty category is copied as it is.
  auto groups = GroupByCategory({item("", "x")});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].Recipes[0].Category, "");
}

}  // namespace
}  // namespace velmoras::kettrin

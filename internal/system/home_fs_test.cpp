#include "internal/system/home_fs.hpp"

#include <sys/mount.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/platform/fsutil.hpp"
#include "internal/platform/process.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"

namespace velmoras::system {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

void MakeDir(const std::string& path, uid_t owner) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

void MakeLink(const std::string& target, const std::string& path, uid_t owner) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

class HomeFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    // root-owned: <tmp>/home, a link home-link -> home; alice's home with her own
    // dotfiles, a link of hers into them, and links of hers leading out.
    MakeDir(tmp_ / "home", 0);
    MakeLink("home", tmp_ / "home-link", 0);
    MakeDir(tmp_ / "home/alice", kAlice);
    MakeDir(tmp_ / "home/alice/dotfiles", kAlice);
    MakeDir(tmp_ / "home/alice/dotfiles/config", kAlice);
    MakeLink("dotfiles/config", tmp_ / "home/alice/.config", kAlice);
    MakeLink("/etc", tmp_ / "home/alice/to-etc", kAlice);
    MakeLink("../..", tmp_ / "home/alice/to-up", kAlice);
    MakeDir(tmp_ / "home/alice/rootdir", 0);
    MakeDir(tmp_ / "home/alice/rootdir/sub", 0);
    MakeLink("rootdir", tmp_ / "home/alice/to-rootdir", kAlice);
    MakeDir(tmp_ / "home/alice/bobdir", kBob);
    MakeDir(tmp_ / "home/bob", kBob);
    MakeLink("/" + tmp_.Path() + "/home/bob", tmp_ / "home/alice/to-bob", kAlice);
    MakeLink("loop", tmp_ / "home/alice/loop", kAlice);
  }
  TempDir tmp_;
};

TEST_F(HomeFsTest, FollowsOnlySafeSteps) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"home-link/alice", true},            // root's link out of a root-owned directory
      {"home/alice/.config", true},         // alice's link into her own tree
      {"home-link/alice/.config/", true},
      {"home/alice/to-etc", false},         // alice's link to a root-owned directory
      {"home/alice/to-up", false},          // up out of alice's directory into root's
      {"home/alice/rootdir/sub", true},     // root's directories inside alice's: only root made them
      {"home/alice/rootdir/../dotfiles", true},
      {"home/alice/to-rootdir", false},     // but not through alice's link
      {"home/alice/bobdir", false},         // bob's directory inside alice's
      {"home/alice/to-bob", false},         // into another user's tree
      {"home/alice/loop", false},
      {"home/alice/missing", false},
  };
  for (const Case& c : cases) {
    auto fd = OpenDirSafe(tmp_ / c.path);
    EXPECT_EQ(fd.has_value(), c.ok) << c.path << (fd ? "" : ": " + fd.error().Message());
  }
  auto missing = OpenDirSafe(tmp_ / "home/alice/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
}

TEST_F(HomeFsTest, CreatesMissingDirectoriesForTheirOwner) {
  ASSERT_TRUE(OpenDirSafe(tmp_ / "home/alice/.config/velmoras/sub", true));
  EXPECT_EQ(OwnerOf(tmp_ / "home/alice/dotfiles/config/velmoras"), kAlice);
  EXPECT_EQ(OwnerOf(tmp_ / "home/alice/dotfiles/config/velmoras/sub"), kAlice);
  ASSERT_TRUE(OpenDirSafe(tmp_ / "home/new", true));
  EXPECT_EQ(OwnerOf(tmp_ / "home/new"), 0u);
  EXPECT_FALSE(OpenDirSafe(tmp_ / "home/alice/to-etc/velmoras-should-not-exist", true));
  EXPECT_FALSE(testsupport::Exists("/etc/velmoras-should-not-exist"));
}

TEST_F(HomeFsTest, WriteReplacesWholeNeverFollowsAndHandsToTheOwner) {
  const std::string victim = tmp_ / "victim";
  WriteFile(victim, "root's\n");
  MakeLink(victim, tmp_ / "home/alice/.config/settings.json", kAlice);

  ASSERT_EQ(WriteFileAtomic(tmp_ / "home/alice/.config/settings.json", "{}\n", 0600), std::nullopt);
  const std::string written = tmp_ / "home/alice/dotfiles/config/settings.json";
  EXPECT_EQ(ReadFile(written), "{}\n");
  EXPECT_EQ(ReadFile(victim), "root's\n");
  EXPECT_EQ(OwnerOf(written), kAlice);
  struct stat st {};
  ASSERT_EQ(::lstat(written.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto read = ReadFileSafe(tmp_ / "home/alice/.config/settings.json");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "{}\n");

  // A directory in the way: the rename fails and no temporary file is left.
  MakeDir(tmp_ / "home/alice/dotfiles/config/taken", kAlice);
  WriteFile(tmp_ / "home/alice/dotfiles/config/taken/x", "");
  EXPECT_NE(WriteFileAtomic(tmp_ / "home/alice/.config/taken", "data"), std::nullopt);
  auto entries = platform::ReadDir(tmp_ / "home/alice/dotfiles/config");
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_EQ(e.name.find(".tmp-"), std::string::npos) << e.name;

  EXPECT_FALSE(WriteFileAtomic(tmp_ / "home/alice/to-etc/velmoras-should-not-exist", "x") == std::nullopt);
  EXPECT_FALSE(ReadFileSafe(tmp_ / "home/alice/to-etc/passwd"));
  EXPECT_FALSE(ReadFileSafe(tmp_ / "home/alice/.config/settings.json", 2));
}

TEST_F(HomeFsTest, AMountPointIsNoPlainStep) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  // Root's mounts in alice's home: a file system of its own, and a directory
  // of root's from the same file system.
  MakeDir(tmp_ / "home/alice/tmpfs", kAlice);
  MakeDir(tmp_ / "home/alice/bind", kAlice);
  ASSERT_TRUE(testsupport::MountTmpfs(tmp_ / "home/alice/tmpfs"));
  ASSERT_EQ(::mount((tmp_ / "home/alice/rootdir").c_str(), (tmp_ / "home/alice/bind").c_str(), nullptr, MS_BIND,
                    nullptr),
            0);
  struct Case {
    std::string path;
    std::string at;
  } cases[] = {{"home/alice/tmpfs", "tmpfs"}, {"home/alice/bind", "bind"}, {"home/alice/bind/sub", "bind"}};
  for (const Case& c : cases) {
    auto fd = OpenDirSafe(tmp_ / c.path);
    ASSERT_FALSE(fd) << c.path;
    EXPECT_EQ(fd.error().Message(), "open " + tmp_ / c.path + ": unsafe transition at " + c.at);
  }
  ::umount2((tmp_ / "home/alice/bind").c_str(), MNT_DETACH);
  ::umount2((tmp_ / "home/alice/tmpfs").c_str(), MNT_DETACH);
}

TEST_F(HomeFsTest, ReadRefusesAFileWithASecondName) {
  // Root's private file, hard-linked into alice's tree by alice.
  const std::string secret = tmp_ / "secret";
  WriteFile(secret, "root's", 0600);
  const std::string linked = tmp_ / "home/alice/dotfiles/config/settings.json";
  ASSERT_EQ(::link(secret.c_str(), linked.c_str()), 0);
  for (const std::string& path : {tmp_ / "home/alice/.config/settings.json", secret}) {
    auto read = ReadFileSafe(path);
    ASSERT_FALSE(read) << path << " read: " << *read;
    EXPECT_EQ(read.error().Message(), "read " + path + ": file has more than one name");
  }
  ASSERT_EQ(::unlink(secret.c_str()), 0);  // the one name left: a file like any other
  EXPECT_EQ(ReadFileSafe(tmp_ / "home/alice/.config/settings.json"), "root's");
}

TEST_F(HomeFsTest, ReadOpensNothingButAPlainFile) {
  const std::string fifo = tmp_ / "home/alice/.config/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Every open of the FIFO shows here; opens that only locate it (O_PATH) do
  // not, on kernels since 6.5.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  char events[4096];
  ::close(::open(fifo.c_str(), O_PATH | O_CLOEXEC));
  if (::read(watch, events, sizeof events) > 0) {
    ::close(watch);
    GTEST_SKIP() << "this kernel reports O_PATH opens";
  }
  auto read = ReadFileSafe(fifo);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "read " + fifo + ": not a regular file");
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the FIFO was opened";
  // The user's own reader, a link to the FIFO included.
  MakeLink("fifo", tmp_ / "home/alice/.config/to-fifo", kAlice);
  for (std::optional<uid_t> uid : {std::optional<uid_t>(), std::optional<uid_t>(kAlice)}) {
    platform::SetEffectiveUIDForTesting(uid);
    for (const std::string& path : {fifo, tmp_ / "home/alice/.config/to-fifo"}) {
      auto own = ReadUserFile(path);
      EXPECT_FALSE(own) << path;
      EXPECT_LT(::read(watch, events, sizeof events), 0) << "the FIFO was opened through " << path;
    }
  }
  platform::SetEffectiveUIDForTesting(std::nullopt);
  ::close(watch);
}

// Without root a link of the user's is followed to the file a rewrite goes to:
// ".." after a link is the link target's parent; a link to a file not made
// yet leads to its name, in a folder not made yet too. As root the name
// itself is the target, its link never followed.
TEST_F(HomeFsTest, TheUsersOwnLinksLeadToTheTargetOfARewrite) {
  const std::string home = tmp_ / "home/alice";
  const std::string config = home + "/dotfiles/config";
  MakeDir(home + "/dotfiles/shared", kAlice);
  WriteFile(config + "/plain.conf", "plain");
  WriteFile(home + "/dotfiles/shared/real.conf", "shared");
  MakeLink("../shared/real.conf", config + "/up.conf", kAlice);
  MakeLink("up.conf", config + "/chain.conf", kAlice);
  MakeLink(home + "/dotfiles/shared/later.conf", config + "/later.conf", kAlice);
  MakeLink("loop.conf", config + "/loop.conf", kAlice);
  // Into folders not made yet: as the kernel goes, from the link's own folder
  // (not "~/private", which ".." names as text), or refused where what a
  // writer makes would not be what the link leads to.
  MakeDir(config + "/app", kAlice);
  MakeLink("../../private/climb.conf", config + "/app/climb.conf", kAlice);
  MakeLink(home + "/dotfiles/stow/stow.conf", config + "/stow.conf", kAlice);
  MakeLink("../gone/../back.conf", config + "/app/back.conf", kAlice);
  MakeLink("../absent", config + "/nowhere", kAlice);
  MakeLink("nowhere/dangling.conf", config + "/dangling.conf", kAlice);
  struct Case {
    const char* name;
    std::string want;  // empty: an error
    std::optional<std::string> content;
  } cases[] = {
      {"plain.conf", config + "/plain.conf", "plain"},
      {"up.conf", home + "/dotfiles/shared/real.conf", "shared"},
      {"chain.conf", home + "/dotfiles/shared/real.conf", "shared"},
      {"later.conf", home + "/dotfiles/shared/later.conf", std::nullopt},
      {"missing.conf", config + "/missing.conf", std::nullopt},
      {"loop.conf", "", std::nullopt},
      {"app/climb.conf", home + "/dotfiles/private/climb.conf", std::nullopt},
      {"stow.conf", home + "/dotfiles/stow/stow.conf", std::nullopt},
      {"app/back.conf", "", std::nullopt},
      {"dangling.conf", "", std::nullopt},
  };
  platform::SetEffectiveUIDForTesting(kAlice);
  for (const Case& c : cases) {
    // Reached through alice's link to her dotfiles.
    const std::string path = home + "/.config/" + c.name;
    auto target = UserFileTarget(path);
    auto file = ReadUserFile(path);
    if (c.want.empty()) {
      EXPECT_FALSE(target) << c.name;
      EXPECT_FALSE(file) << c.name;
      continue;
    }
    ASSERT_TRUE(target) << c.name << ": " << target.error().Message();
    EXPECT_EQ(*target, c.want) << c.name;
    ASSERT_TRUE(file) << c.name << ": " << file.error().Message();
    EXPECT_EQ(file->target, c.want) << c.name;
    EXPECT_EQ(file->content, c.content) << c.name;
  }
  platform::SetEffectiveUIDForTesting(std::nullopt);
  for (const Case& c : cases) {
    const std::string path = home + "/.config/" + c.name;
    EXPECT_EQ(UserFileTarget(path), path) << c.name;
  }
}

TEST_F(HomeFsTest, RemoveTreeRemovesLinksNotTheirTargets) {
  const std::string tree = tmp_ / "home/alice/tree";
  MakeDir(tree, kAlice);
  MakeDir(tree + "/a", kAlice);
  WriteFile(tree + "/a/file", "x");
  MakeLink(tmp_ / "home/bob", tree + "/a/to-bob", kAlice);
  WriteFile(tmp_ / "home/bob/keep", "bob's");

  EXPECT_EQ(RemoveTreeSafe(tree), std::nullopt);
  EXPECT_FALSE(testsupport::Exists(tree));
  EXPECT_EQ(ReadFile(tmp_ / "home/bob/keep"), "bob's");
  EXPECT_EQ(RemoveTreeSafe(tree), std::nullopt);  // already gone
}

TEST_F(HomeFsTest, TempDirAndExchange) {
  const std::string root = tmp_ / "home/alice/.kettrin";
  MakeDir(root, kAlice);
  WriteFile(root + "/old", "old");
  auto fresh = MakeTempDirIn(tmp_ / "home/alice", ".kettrin.new-");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(OwnerOf(*fresh), kAlice);
  WriteFile(*fresh + "/new", "new");

  ASSERT_EQ(RenameSafe(*fresh, root, true), std::nullopt);
  EXPECT_EQ(ReadFile(root + "/new"), "new");
  EXPECT_EQ(ReadFile(*fresh + "/old"), "old");
  EXPECT_EQ(RemoveTreeSafe(*fresh), std::nullopt);
  EXPECT_FALSE(testsupport::Exists(*fresh));
}

// The exchange answered as on NFS, CIFS or FUSE.
class NoAtomicExchange {
 public:
  explicit NoAtomicExchange(int err) { SetExchangeErrorForTesting(err); }
  ~NoAtomicExchange() { SetExchangeErrorForTesting(0); }
};

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = platform::ReadDir(dir);
  EXPECT_TRUE(entries) << dir;
  if (entries) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(HomeFsTest, ExchangeByRenamesWhereTheFileSystemHasNone) {
  const std::string home = tmp_ / "home/alice";
  const std::string root = home + "/.kettrin";
  MakeDir(root, kAlice);
  WriteFile(root + "/old", "old");
  for (int err : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    NoAtomicExchange noExchange(err);
    auto fresh = MakeTempDirIn(home, ".kettrin.new-");
    ASSERT_TRUE(fresh) << fresh.error().Message();
    WriteFile(*fresh + "/new", "new");

    ASSERT_EQ(RenameSafe(*fresh, root, true), std::nullopt);
    EXPECT_EQ(ReadFile(root + "/new"), "new");
    EXPECT_EQ(ReadFile(*fresh + "/old"), "old");  // the old one where the exchange puts it
    EXPECT_EQ(RemoveTreeSafe(*fresh), std::nullopt);
    EXPECT_EQ(Names(root), std::vector<std::string>{"new"});
    std::filesystem::remove(root + "/new");  // the next case starts from the old one again
    WriteFile(root + "/old", "old");
  }
}

TEST_F(HomeFsTest, ExchangeByRenamesPutsTheOldOneBack) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  const std::string home = tmp_ / "home/alice";
  const std::string root = home + "/.kettrin";
  MakeDir(root, kAlice);
  WriteFile(root + "/old", "old");
  // Where the new one cannot take the place: gone, or on another file system.
  MakeDir(tmp_ / "elsewhere", 0);
  ASSERT_TRUE(testsupport::MountTmpfs(tmp_ / "elsewhere"));
  WriteFile(tmp_ / "elsewhere/new/file", "new");
  const std::vector<std::string> before = Names(home);
  struct Case {
    std::string from;
    std::string errEnds;
  } cases[] = {
      {home + "/.kettrin.new-gone", "no such file or directory"},
      {tmp_ / "elsewhere/new", "Invalid cross-device link"},
  };
  NoAtomicExchange noExchange(EINVAL);
  for (const Case& c : cases) {
    auto err = RenameSafe(c.from, root, true);
    ASSERT_NE(err, std::nullopt) << c.from;
    EXPECT_EQ(err->Message(), "rename " + c.from + " " + root + ": " + c.errEnds);
    EXPECT_EQ(ReadFile(root + "/old"), "old") << c.from;
    EXPECT_EQ(OwnerOf(root), kAlice) << c.from;
    EXPECT_EQ(Names(home), before) << c.from;
  }
  ::umount2((tmp_ / "elsewhere").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace velmoras::system

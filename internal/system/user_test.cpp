/*
 * Tests how the target user is resolved, how that user's configuration directory is chosen, and
 * how ownership is handed back to that user, along with the start-up step that combines both. Each
 * table case builds a Host first, then a CaseEnv, then an EffectiveUID. Host puts the fake logname
 * and chown first on PATH and clears every variable; CaseEnv then sets the case's own variables on
 * top; EffectiveUID makes the code under test see a chosen effective UID. Tests that need a known
 * user database call UseUserDatabase inside a mount namespace so that /etc can be overlaid.
 * Results are compared as describe() strings or as lstat owners.
 */
#include "internal/system/user.hpp"

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "internal/platform/process.hpp"
#include "internal/system/home_fs.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"

namespace velmoras::system {
namespace {

namespace fs = std::filesystem;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::WriteScript;

// A user name no user database here knows.
constexpr const char* kGhost = "velmoras-test-ghost";

// The variables of one table case, set for its scope.
class CaseEnv {
 public:
  // Each pair becomes its own ScopedEnv, held through a unique_ptr so the objects stay in place
  // while the vector grows; all of them are restored in reverse order when the case ends.
  explicit CaseEnv(const std::vector<std::pair<const char*, const char*>>& vars) {
    for (const auto& [name, value] : vars) set_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> set_;
};

// Passes `uid` to platform::SetEffectiveUIDForTesting for the scope and passes std::nullopt on
// leaving, so a later test sees the real effective UID again.
class EffectiveUID {
 public:
  explicit EffectiveUID(uid_t uid) { platform::SetEffectiveUIDForTesting(uid); }
  ~EffectiveUID() { platform::SetEffectiveUIDForTesting(std::nullopt); }
};

// `logname` and `chown` stand-ins first on PATH, and every variable the
// resolution reads cleared. The stand-ins log their arguments (`chown` after
// its working directory); `logname`
// answers $LOGNAME_ANSWER with status $LOGNAME_STATUS, the n-th `chown` run
// exits with the n-th word of $CHOWN_STATUSES.
class Host {
 public:
  Host() {
    WriteScript(bin / "logname",
                "echo called >>\"" + bin / "logname.log" + "\"\n"
                "printf '%s\\n' \"${LOGNAME_ANSWER-}\"\nexit \"${LOGNAME_STATUS:-0}\"\n");
    // The log line is appended before counting, so n is the 1-based number of this run. With
    // CHOWN_STATUSES "1 0", the first run exits 1 and the second exits 0; a missing word gives
    // status 0.
    WriteScript(bin / "chown",
                "printf '%s: %s\\n' \"$(pwd -P)\" \"$*\" >>\"" + bin / "chown.log" + "\"\n"
                "n=$(wc -l <\"" + bin / "chown.log" + "\")\n"
                "status=$(echo \"${CHOWN_STATUSES-}\" | awk -v n=\"$n\" '{print $n}')\nexit \"${status:-0}\"\n");
  }
  // An empty string means chown never ran, which is how the tests prove the ownership was handled
  // in-process.
  std::string ChownLog() const { return Exists(bin / "chown.log") ? ReadFile(bin / "chown.log") : ""; }
  bool LognameRan() const { return Exists(bin / "logname.log"); }

  // Declared before path_ and vars_, so the directory exists before PATH is built from it and is
  // removed only after the variables are restored.
  TempDir bin;

 private:
  ScopedEnv path_{"PATH", testsupport::PathWith(bin.Path())};
  ScopedEnv vars_[9] = {{"SUDO_USER", std::nullopt},  {"SUDO_UID", std::nullopt},       {"SUDO_GID", std::nullopt},
                        {"PKEXEC_UID", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"LOGNAME_ANSWER", std::nullopt},
                        {"LOGNAME_STATUS", "1"},      {"CHOWN_STATUSES", std::nullopt},  {"HOME", "/root"}};
};

// Inside a mount namespace: /etc overlaid, with `passwd` as the whole user
// database.
void UseUserDatabase(const std::string& passwd) {
  // Throws, so that a test never goes on against the host's database.
  static bool overlaid = false;
  // The overlay is made at most once, since the assignment inside the condition stores the result;
  // later calls only replace the files.
  if (!overlaid && !(overlaid = testsupport::OverlayDir("/etc"))) throw std::runtime_error("cannot overlay /etc");
  // Only the files: other sources (nss-systemd) make up a root of their own.
  testsupport::ReplaceFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
  testsupport::ReplaceFile("/etc/passwd", passwd);
  // carol's group is 1007, not 1006, so a resolved GID of 1007 shows that it was read from the
  // user database.
  testsupport::ReplaceFile("/etc/group", "root:x:0:\nalice:x:1001:\ncarol:x:1007:\n");
}

// The fixture users: the first human account with a login shell is carol
// (after `extra`); alice's home is `aliceHome`.
void UseFixtureUsers(const std::string& aliceHome, const std::string& extra = "", bool withRoot = true) {
  // firstHumanUser must skip daemon and svc (UID below 1000), big (UID 60000), nol and fls (their
  // shells), and short (no shell field). That leaves carol, whose shell field is empty; she comes
  // before alice in the file, so she wins even though alice's UID 1001 is lower.
  UseUserDatabase(std::string(withRoot ? "root:x:0:0:root:/root:/bin/bash\n" : "") +
                  "daemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"
                  "svc:x:999:999::/var/svc:/bin/bash\n"
                  "big:x:60000:60000::/home/big:/bin/bash\n"
                  "nol:x:1002:1002::/home/nol:/usr/sbin/nologin\n"
                  "fls:x:1003:1003::/home/fls:/bin/false\n"
                  "short:x:1005:1005::/home/short\n" +
                  extra +
                  "carol:x:1006:1007::/home/carol:\n"
                  "alice:x:1001:1001::" + aliceHome + ":/bin/bash\n");
}

struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};
// Lets EXPECT_EQ print an owner as "uid:gid" when it fails.
std::ostream& operator<<(std::ostream& os, const Owner& o) { return os << o.uid << ":" << o.gid; }

// lstat reads a link's own owner, not the owner of what it points to, which the link tests depend
// on.
Owner ownerOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {st.st_uid, st.st_gid};
}

// Unknown IDs print as "-1", so "x|/h|-1|-1" shows a name with no numeric IDs.
std::string describe(const UserIdentity& u) {
  return u.Username + "|" + u.HomeDir + "|" + std::to_string(u.UID) + "|" + std::to_string(u.GID);
}

TEST(ResolveTargetUserTest, Sources) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  UseFixtureUsers("/home/alice");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    uid_t euid;
    std::string want;
    bool lognameRuns;
  } cases[] = {
      {"sudo user in the database", {{"SUDO_USER", " alice\t"}}, 0, "alice|/home/alice|1001|1001", false},
      {"sudo user from the environment", {{"SUDO_USER", kGhost}, {"SUDO_UID", " 1500 "}, {"SUDO_GID", "0"}}, 0,
       std::string(kGhost) + "|/home/" + kGhost + "|1500|0", false},
      {"SUDO_UID 0, no SUDO_GID", {{"SUDO_USER", kGhost}, {"SUDO_UID", "0"}}, 0,
       std::string(kGhost) + "|/home/" + kGhost + "|-1|-1", false},
      {"SUDO_UID not a number", {{"SUDO_USER", kGhost}, {"SUDO_UID", "12a"}, {"SUDO_GID", "-3"}}, 1000,
       std::string(kGhost) + "|/home/" + kGhost + "|-1|-1", false},
      {"SUDO_USER root passes on to pkexec", {{"SUDO_USER", "root"}, {"PKEXEC_UID", "1001"}}, 0,
       "alice|/home/alice|1001|1001", false},
      {"PKEXEC_UID 0 is ignored", {{"PKEXEC_UID", "0"}, {"LOGNAME_ANSWER", "alice"}, {"LOGNAME_STATUS", "0"}}, 0,
       "alice|/home/alice|1001|1001", true},
      {"unknown PKEXEC_UID, logname fails", {{"PKEXEC_UID", "4242"}, {"LOGNAME_ANSWER", "alice"}}, 0,
       "carol|/home/carol|1006|1007", true},
      {"logname says root", {{"LOGNAME_ANSWER", "root"}, {"LOGNAME_STATUS", "0"}}, 0, "carol|/home/carol|1006|1007",
       true},
      {"logname names nobody known", {{"LOGNAME_ANSWER", kGhost}, {"LOGNAME_STATUS", "0"}}, 0,
       "carol|/home/carol|1006|1007", true},
      {"not root: neither logname nor /etc/passwd",
       {{"LOGNAME_ANSWER", "alice"}, {"LOGNAME_STATUS", "0"}, {"PKEXEC_UID", "x"}}, 1000, "root|/root|0|0", false},
  };
  // Host comes before CaseEnv so that case variables override the cleared ones, and each case gets
  // a fresh logname log.
  for (const auto& c : cases) {
    Host host;
    CaseEnv env(c.env);
    EffectiveUID euid(c.euid);
    // Examples: " alice\t" is trimmed to alice and found in the database. An unknown sudo user
    // gets "/home/<name>" and the IDs from SUDO_UID and SUDO_GID, but SUDO_UID "0" or "12a" leaves
    // both as -1. Without root rights neither logname nor /etc/passwd is consulted, so the real
    // user (root here) is returned.
    EXPECT_EQ(describe(ResolveTargetUser()), c.want) << c.name;
    EXPECT_EQ(host.LognameRan(), c.lognameRuns) << c.name;
  }
}

// With no root record in the database, the real user cannot be looked up. The identity then comes
// untrimmed from USER and HOME, with the IDs from getuid and getgid.
TEST(ResolveTargetUserTest, LastFallbackIsTheEnvironment) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  UseFixtureUsers("/home/alice", "", /*withRoot=*/false);
  Host host;
  ScopedEnv user("USER", " me "), home("HOME", "/h");
  EffectiveUID euid(1000);
  EXPECT_EQ(describe(ResolveTargetUser()), " me |/h|" + std::to_string(::getuid()) + "|" + std::to_string(::getgid()));
  EXPECT_EQ(GetUserHomeDir(), "/h");
}

TEST(FirstHumanUserTest, PasswdTexts) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  // An over-long line ends the reading before carol.
  UseFixtureUsers("/home/alice", "long:x:1010:1010:" + std::string(70 * 1024, 'g') + ":/home/long:/bin/sh\n");
  // The long line stops the reading, so none is returned even though carol follows it.
  EXPECT_FALSE(firstHumanUser().has_value());

  // ghost, with UID 1004 and a shell, comes before carol in the file and so is returned first.
  UseFixtureUsers("/home/alice", "ghost:x:1004:1004::/home/ghost:/bin/sh\n");
  auto first = firstHumanUser();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "ghost");
  EXPECT_EQ(first->uid, 1004u);
  auto [u, found] = identityFromUser(first);
  EXPECT_TRUE(found);
  EXPECT_EQ(describe(u), "ghost|/home/ghost|1004|1004");
  EXPECT_FALSE(identityFromUser(std::nullopt).second);
  // lookupUserIdentity reports false for a name the database lacks.
  EXPECT_FALSE(lookupUserIdentity(kGhost).second);
}

TEST(GetUserConfigDirTest, Rules) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  UseFixtureUsers("/home/alice");
  // Every case runs against the fixture database, where alice's home is /home/alice.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    uid_t euid;
    std::string want;
  } cases[] = {
      {"sudo: XDG inside the home", {{"SUDO_USER", "alice"}, {"XDG_CONFIG_HOME", " /home/alice/cfg "}}, 0,
       "/home/alice/cfg"},
      {"sudo: root's XDG rejected", {{"SUDO_USER", "alice"}, {"XDG_CONFIG_HOME", "/root/.config"}}, 0,
       "/home/alice/.config"},
      {"sudo: XDG climbing out of the home", {{"SUDO_USER", "alice"}, {"XDG_CONFIG_HOME", "/home/alice/../../etc"}}, 0,
       "/home/alice/.config"},
      {"sudo: XDG in another user's home", {{"SUDO_USER", "alice"}, {"XDG_CONFIG_HOME", "/home/alice2/.config"}}, 0,
       "/home/alice/.config"},
      {"sudo: XDG the home's parent", {{"SUDO_USER", "alice"}, {"XDG_CONFIG_HOME", "/home/alice/.."}}, 0,
       "/home/alice/.config"},
      {"sudo: XDG the home itself", {{"SUDO_USER", "alice"}, {"XDG_CONFIG_HOME", "/home/alice/"}}, 0, "/home/alice"},
      {"sudo: XDG cleaned", {{"SUDO_USER", "alice"}, {"XDG_CONFIG_HOME", "/home/alice/./a/../cfg"}}, 0,
       "/home/alice/cfg"},
      {"sudo without root rights", {{"SUDO_USER", "alice"}}, 1000, "/home/alice/.config"},
      {"sudo user from the environment", {{"SUDO_USER", kGhost}}, 0, std::string("/home/") + kGhost + "/.config"},
      {"root: XDG elsewhere kept", {{"LOGNAME_ANSWER", "alice"}, {"LOGNAME_STATUS", "0"}, {"XDG_CONFIG_HOME", "/srv/c"}},
       0, "/srv/c"},
      {"root: /rootfs rejected", {{"LOGNAME_ANSWER", "alice"}, {"LOGNAME_STATUS", "0"}, {"XDG_CONFIG_HOME", "/rootfs/cfg"}},
       0, "/home/alice/.config"},
      {"not root: XDG trimmed", {{"XDG_CONFIG_HOME", "  /x/cfg\n"}}, 1000, "/x/cfg"},
      {"not root: HOME", {{"HOME", "/h"}}, 1000, "/h/.config"},
      {"not root: blank XDG hides HOME", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", " "}}, 1000, "/root/.config"},
  };
  // Under sudo, XDG_CONFIG_HOME is kept only when, trimmed and cleaned, it is the home or lies
  // below it. "/home/alice2/.config" is refused despite sharing the prefix, and
  // "/home/alice/./a/../cfg" becomes "/home/alice/cfg". As non-root, a blank XDG_CONFIG_HOME gives
  // "/root/.config" rather than falling back to HOME.
  for (const auto& c : cases) {
    Host host;
    CaseEnv env(c.env);
    EffectiveUID euid(c.euid);
    EXPECT_EQ(GetUserConfigDir(), c.want) << c.name;
  }
}

// No HOME, no USER and no root record leave only the last resort, which is the "/root/.config"
// promised as the floor.
TEST(GetUserConfigDirTest, LastResort) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  UseFixtureUsers("/home/alice", "", /*withRoot=*/false);
  Host host;
  ScopedEnv home("HOME", std::nullopt), user("USER", std::nullopt);
  EffectiveUID euid(1000);
  EXPECT_EQ(GetUserConfigDir(), "/root/.config");
}

// A tree holding links that lead out of it, and the places they lead to.
struct LinkedTree {
  TempDir dir;
  // tree holds the entries to be handed over, and outside holds the places its links point to; the
  // outside ones must keep root as owner.
  std::string tree = dir / "tree";
  std::string outsideFile = dir / "outside/secret";
  std::string outsideDir = dir / "outside/dir";
  std::vector<std::string> inside;

  LinkedTree() {
    WriteFile(outsideFile, "root's");
    WriteFile(outsideDir + "/child", "root's");
    WriteFile(tree + "/a.txt", "a");
    WriteFile(tree + "/sub/deep/c.txt", "c");
    fs::create_symlink(outsideFile, tree + "/sub/link-to-file");
    fs::create_symlink(outsideDir, tree + "/link-to-dir");
    // recursive_directory_iterator does not enter directory links by default, so inside lists the
    // links themselves but nothing behind them.
    for (const auto& e : fs::recursive_directory_iterator(tree)) inside.push_back(e.path());
    inside.push_back(tree);
  }
  std::vector<std::string> outside() const { return {dir / "outside", outsideFile, outsideDir, outsideDir + "/child"}; }
};

TEST(FixPathOwnershipTest, WalkNeverFollowsLinks) {
  // The ownership really changes here, so the test needs real root; no EffectiveUID is set, so the
  // real effective UID 0 is used.
  if (::geteuid() != 0) GTEST_SKIP() << "changes owners";
  ASSERT_EQ(::getpwnam(kGhost), nullptr);
  Host host;
  // Not in the user database: the numeric IDs come from sudo's variables.
  ScopedEnv user("SUDO_USER", kGhost), uid("SUDO_UID", "4242"), gid("SUDO_GID", "4343");
  LinkedTree t;
  // Because SUDO_UID and SUDO_GID give numeric IDs, the tree is walked in-process, so chown's log
  // must stay empty.
  ASSERT_EQ(FixPathOwnership(t.tree), std::nullopt);
  for (const auto& p : t.inside) EXPECT_EQ(ownerOf(p), (Owner{4242, 4343})) << p;
  for (const auto& p : t.outside()) EXPECT_EQ(ownerOf(p), (Owner{0, 0})) << p;
  EXPECT_EQ(host.ChownLog(), "");

  // A link as the root of the walk: only the link itself.
  const std::string rootLink = t.dir / "root-link";
  fs::create_symlink(t.outsideDir, rootLink);
  // When the walk starts at a link, only the link gets 4242:4343; the directory it points to keeps
  // root's ownership.
  ASSERT_EQ(FixPathOwnership(rootLink), std::nullopt);
  EXPECT_EQ(ownerOf(rootLink), (Owner{4242, 4343}));
  for (const auto& p : t.outside()) EXPECT_EQ(ownerOf(p), (Owner{0, 0})) << p;
}

TEST(FixPathOwnershipTest, NothingChangesWithoutRoot) {
  Host host;
  LinkedTree t;
  const Owner before = ownerOf(t.tree + "/a.txt");
  ScopedEnv user("SUDO_USER", kGhost), pkexec("PKEXEC_UID", "4242");
  // Even with SUDO_USER and PKEXEC_UID set, an effective UID of 1000 means nothing is changed and
  // no error is returned.
  EffectiveUID euid(1000);
  EXPECT_EQ(FixPathOwnership(t.tree), std::nullopt);
  EXPECT_EQ(ownerOf(t.tree + "/a.txt"), before);
  EXPECT_EQ(host.ChownLog(), "");
}

TEST(FixPathOwnershipTest, WithoutIDsTheChownProgramRuns) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  // A tmpfs on /home lets the test create /home/<ghost> without touching the host.
  ASSERT_TRUE(testsupport::MountTmpfs("/home"));
  Host host;
  ScopedEnv user("SUDO_USER", kGhost);
  EffectiveUID euid(0);
  // There is no SUDO_UID and no database entry, so the IDs are unknown and the chown program is
  // called with "name:name".
  const std::string home = std::string("/home/") + kGhost;
  const std::string owner = std::string(kGhost) + ":" + kGhost;
  fs::create_directories(home + "/.config/QtProject");
  fs::create_directories(home + "/.kettrin");
  // chown runs inside the directory reached by the safe-step rule.
  struct Case {
    const char* name;
    std::string target;
    const char* statuses;
    std::string calls;
    std::optional<std::string> err;
  } cases[] = {
      {"inside ~/.config: the directory first, only the second run counts", home + "/.config/QtProject", "1 0",
       home + ": -h " + owner + " ./.config\n" + home + "/.config: -R " + owner + " ./QtProject\n", std::nullopt},
      {"the recursive run fails", home + "/.config/QtProject", "0 5",
       home + ": -h " + owner + " ./.config\n" + home + "/.config: -R " + owner + " ./QtProject\n", "exit status 5"},
      {"outside ~/.config", home + "/.kettrin", "0", home + ": -R " + owner + " ./.kettrin\n", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(host.bin / "chown.log");
    ScopedEnv statuses("CHOWN_STATUSES", c.statuses);
    // Inside ~/.config there are two runs. The first is "-h ./.config" from the home; its failure
    // is ignored, as "1 0" shows. The second is "-R ./QtProject" from ~/.config, and its status 5
    // becomes the error "exit status 5". Outside ~/.config there is a single -R run from the home.
    auto err = FixPathOwnership(c.target);
    EXPECT_EQ(host.ChownLog(), c.calls) << c.name;
    ASSERT_EQ(err.has_value(), c.err.has_value()) << c.name;
    if (err) {
      EXPECT_EQ(err->Message(), *c.err) << c.name;
    }
  }

  // The user's ~/.config leading to a root-owned directory: chown never runs.
  ASSERT_EQ(::chown(home.c_str(), 4242, 4242), 0);
  fs::create_directories("/home/system/QtProject");
  fs::remove_all(home + "/.config");
  // The link is owned by 4242, but it leads to /home/system, which is root's, so the step into
  // ~/.config is refused before chown runs.
  fs::create_symlink("/home/system", home + "/.config");
  ASSERT_EQ(::lchown((home + "/.config").c_str(), 4242, 4242), 0);
  fs::remove(host.bin / "chown.log");
  auto err = FixPathOwnership(home + "/.config/QtProject");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "open " + home + "/.config: unsafe transition at .config");
  EXPECT_EQ(host.ChownLog(), "");
}

// The target user alice (1001) at home behind links: /home a link of root's
// to var/home, ~/.config the user's own link into their dotfiles. Root wrote
// the files below.
struct LinkedHome {
  TempDir dir;
  // home runs through dir/home, a root-owned link to dir/var/home, while real is the same place
  // without that link.
  std::string home = dir / "home/alice";
  std::string real = dir / "var/home/alice";
  std::string system = dir / "system";  // root's, outside the home
  const Owner alice{1001, 1001}, root{0, 0};

  LinkedHome() {
    UseFixtureUsers(home);
    WriteFile(real + "/dotfiles/config/velmoras-dizezud/profile.json", "{}");
    WriteFile(real + "/.kettrin/recipes/a.yaml", "a");
    WriteFile(system + "/velmoras-dizezud/profile.json", "root's");
    // Only these three directories are alice's; everything WriteFile created below them stays
    // root's until the tests hand it over.
    for (const auto& p : {real, real + "/dotfiles", real + "/dotfiles/config"}) ::chown(p.c_str(), 1001, 1001);
    fs::create_symlink(dir / "var/home", dir / "home");
    LinkAsAlice("dotfiles/config", real + "/.config");
  }
  // The lchown makes the link itself alice's, which is what marks it as the user's own step.
  void LinkAsAlice(const std::string& to, const std::string& at) {
    fs::remove(at);
    fs::create_symlink(to, at);
    ::lchown(at.c_str(), 1001, 1001);
  }
  // Lists top and everything below it without entering directory links.
  std::vector<std::string> Tree(const std::string& top) const {
    std::vector<std::string> paths = {top};
    for (const auto& e : fs::recursive_directory_iterator(top)) paths.push_back(e.path());
    return paths;
  }
};

TEST(FixPathOwnershipTest, FollowsALinkOnTheWayOnlyWhenTheStepIsSafe) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  LinkedHome h;
  Host host;
  ScopedEnv user("SUDO_USER", "alice");
  // .kettrin is reached through root's /home link, and .config through alice's own link into her
  // dotfiles. Both steps are accepted, and each whole tree ends up as alice's.
  for (const auto& target : {h.home + "/.kettrin", h.home + "/.config/velmoras-dizezud"}) {
    ASSERT_EQ(FixPathOwnership(target), std::nullopt) << target;
    for (const auto& p : h.Tree(target)) EXPECT_EQ(ownerOf(p), h.alice) << p;
  }

  // The user's link to a root-owned directory, relative or absolute: refused,
  // and nothing there changes owner.
  for (const auto& to : {std::string("../../../system"), h.system}) {
    // The relative target is resolved from dir/var/home/alice, so "../../../system" reaches
    // dir/system, the same root-owned place as the absolute h.system.
    h.LinkAsAlice(to, h.real + "/.config");
    auto err = FixPathOwnership(h.home + "/.config/velmoras-dizezud");
    ASSERT_TRUE(err.has_value()) << to;
    EXPECT_TRUE(err->Message().starts_with("open " + h.home + "/.config: unsafe transition at ")) << err->Message();
    for (const auto& p : h.Tree(h.system)) EXPECT_EQ(ownerOf(p), h.root) << to << ": " << p;

    // Nor does the start-up create its configuration directory there.
    ScopedEnv xdg("XDG_CONFIG_HOME", h.home + "/.config/new");
    // XDG_CONFIG_HOME points through the refused link, so "new" must not appear in the root-owned
    // directory.
    SetupUserEnvironment();
    EXPECT_FALSE(Exists(h.system + "/new")) << to;
  }
  EXPECT_EQ(host.ChownLog(), "");
}

TEST(FixPathOwnershipTest, LeavesAloneFilesWithASecondName) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  LinkedHome h;
  Host host;
  ScopedEnv user("SUDO_USER", "alice");
  // A hard link in the user's tree to a root-owned file outside it, and one
  // as the target itself.
  WriteFile(h.system + "/shadow", "root's");
  // Both hard links give the root-owned file a second name, so it is skipped both inside the walk
  // and when it is the target itself.
  fs::create_hard_link(h.system + "/shadow", h.real + "/.kettrin/recipes/shadow");
  fs::create_hard_link(h.system + "/shadow", h.real + "/.kettrin/top");
  ASSERT_EQ(FixPathOwnership(h.real + "/.kettrin"), std::nullopt);
  ASSERT_EQ(FixPathOwnership(h.real + "/.kettrin/top"), std::nullopt);
  EXPECT_EQ(ownerOf(h.system + "/shadow"), h.root);
  // recipes and a.yaml were written by root and have a single name, so they still change owner.
  EXPECT_EQ(ownerOf(h.real + "/.kettrin/recipes"), h.alice);
  EXPECT_EQ(ownerOf(h.real + "/.kettrin/recipes/a.yaml"), h.alice);
}

TEST(FixPathOwnershipTest, HandsBackTheConfigDirectoryItselfButNotItsOtherEntries) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  TempDir home;
  UseFixtureUsers(home.Path());
  Host host;
  ScopedEnv user("SUDO_USER", "alice");
  WriteFile(home / ".config/other/file", "root's");
  WriteFile(home / ".config/velmoras-dizezud/profile.json", "{}");
  // ~/.config itself is handed over with the target, but its other entries are not.
  ASSERT_EQ(FixPathOwnership(home / ".config/velmoras-dizezud"), std::nullopt);
  const Owner alice{1001, 1001};
  EXPECT_EQ(ownerOf(home / ".config"), alice);
  EXPECT_EQ(ownerOf(home / ".config/velmoras-dizezud"), alice);
  EXPECT_EQ(ownerOf(home / ".config/velmoras-dizezud/profile.json"), alice);
  EXPECT_EQ(ownerOf(home / ".config/other"), (Owner{0, 0}));

  // ~/.config as a link: the link changes owner, never what it points to.
  TempDir elsewhere;
  fs::remove_all(home / ".config");
  fs::create_symlink(elsewhere.Path(), home / ".config");
  // x does not exist, yet no error is returned; the link ~/.config changes owner while the
  // directory it points to stays root's.
  ASSERT_EQ(FixPathOwnership(home / ".config/x"), std::nullopt);
  EXPECT_EQ(ownerOf(home / ".config"), alice);
  EXPECT_EQ(ownerOf(elsewhere.Path()), (Owner{0, 0}));
  EXPECT_EQ(host.ChownLog(), "");
}

TEST(SetupUserEnvironmentTest, AsRootCreatesAndHandsBackTheConfigDirectory) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  TempDir home;
  UseFixtureUsers(home.Path());
  Host host;
  ::umask(022);
  ScopedEnv user("SUDO_USER", "alice");
  WriteFile(home / ".config/QtProject/velmoras.conf", "[ui]\n");
  // With no XDG_CONFIG_HOME set, the variable becomes alice's ~/.config and that tree is handed to
  // her.
  SetupUserEnvironment();
  const std::string cfg = home / ".config";
  EXPECT_STREQ(std::getenv("XDG_CONFIG_HOME"), cfg.c_str());
  for (const auto& p : {cfg, cfg + "/QtProject", cfg + "/QtProject/velmoras.conf"}) {
    EXPECT_EQ(ownerOf(p), (Owner{1001, 1001})) << p;
  }

  // Created when missing, with its missing parents, mode 0755.
  fs::remove_all(cfg);
  // a/b lies inside the home, so it is accepted, created together with its missing parent a, and
  // handed to alice.
  ScopedEnv xdg("XDG_CONFIG_HOME", home / "a/b");
  SetupUserEnvironment();
  EXPECT_STREQ(std::getenv("XDG_CONFIG_HOME"), (home / "a/b").c_str());
  struct stat st {};
  ASSERT_EQ(::stat((home / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ownerOf(home / "a/b"), (Owner{1001, 1001}));
}

// A mount made for the test's scope, inside its mount namespace.
class ScopedMount {
 public:
  // Throws when the mount fails, so the test stops instead of checking an unmounted directory.
  ScopedMount(const std::string& source, const std::string& at, const char* type, unsigned long flags) : at_(at) {
    if (::mount(source.c_str(), at.c_str(), type, flags, nullptr) != 0) throw std::runtime_error("cannot mount " + at);
  }
  // MNT_DETACH detaches the mount even if something inside is still in use.
  ~ScopedMount() { ::umount2(at_.c_str(), MNT_DETACH); }

 private:
  std::string at_;
};

TEST(SetupUserEnvironmentTest, HandsBackARootOwnedConfigInTheUsersHome) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  // What an earlier run as root made in alice's own home: ~/.config and below.
  TempDir home;
  UseFixtureUsers(home.Path());
  Host host;
  ScopedEnv user("SUDO_USER", "alice");
  const std::string cfg = home / ".config";
  ASSERT_EQ(::chown(home.Path().c_str(), 1001, 1001), 0);
  WriteFile(cfg + "/QtProject/velmoras.conf", "[ui]\n");
  // Mounted inside it: a file system of its own, and a directory of root's
  // from the same file system.
  WriteFile(home / "system/keep", "root's");
  fs::create_directories(cfg + "/tmpfs");
  fs::create_directories(cfg + "/bind");
  ScopedMount tmpfs("tmpfs", cfg + "/tmpfs", "tmpfs", 0);
  // The bind mount shows root's directory from the same file system inside ~/.config.
  ScopedMount bind(home / "system", cfg + "/bind", nullptr, MS_BIND);
  WriteFile(cfg + "/tmpfs/keep", "root's");

  // The tree is handed over without crossing either mount point, so both mounted trees and their
  // mount points keep root as owner.
  SetupUserEnvironment();
  const Owner alice{1001, 1001}, root{0, 0};
  for (const auto& p : {cfg, cfg + "/QtProject", cfg + "/QtProject/velmoras.conf"}) EXPECT_EQ(ownerOf(p), alice) << p;
  for (const auto& p : {cfg + "/tmpfs", cfg + "/tmpfs/keep", cfg + "/bind", cfg + "/bind/keep"}) {
    EXPECT_EQ(ownerOf(p), root) << p;
  }

  // Then written through, and the new file is alice's.
  ASSERT_EQ(WriteFileAtomic(cfg + "/QtProject/velmoras.conf", "[ui]\nscale=2\n"), std::nullopt);
  EXPECT_EQ(ReadFile(cfg + "/QtProject/velmoras.conf"), "[ui]\nscale=2\n");
  EXPECT_EQ(ownerOf(cfg + "/QtProject/velmoras.conf"), alice);
  // A mount point is no step the user's tree makes: nothing is created there.
  ASSERT_NE(WriteFileAtomic(cfg + "/bind/new", "x"), std::nullopt);
  EXPECT_FALSE(Exists(home / "system/new"));
}

// Both candidates lie outside alice's home, one as another user's home and one escaping through
// "..". Each is replaced by alice's ~/.config, and neither place changes owner.
TEST(SetupUserEnvironmentTest, AnXDGOutsideTheHomeIsNotHandedBack) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  TempDir dir;
  UseFixtureUsers(dir / "alice");
  Host host;
  ScopedEnv user("SUDO_USER", "alice");
  WriteFile(dir / "alice/.config/mine", "");
  WriteFile(dir / "alice2/.config/theirs", "");
  WriteFile(dir / "etc/shadow", "");
  for (const std::string& xdg : {dir / "alice2/.config", dir / "alice/../etc"}) {
    ScopedEnv env("XDG_CONFIG_HOME", xdg);
    SetupUserEnvironment();
    EXPECT_STREQ(std::getenv("XDG_CONFIG_HOME"), (dir / "alice/.config").c_str()) << xdg;
  }
  EXPECT_EQ(ownerOf(dir / "alice/.config/mine"), (Owner{1001, 1001}));
  for (const auto& p : {dir / "alice2", dir / "alice2/.config", dir / "alice2/.config/theirs", dir / "etc/shadow"}) {
    EXPECT_EQ(ownerOf(p), (Owner{0, 0})) << p;
  }
}

TEST(SetupUserEnvironmentTest, RootAsTargetChangesNothing) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  // The only account besides root has UID 999, so no human account exists and logname's answer
  // "root" makes root the target.
  UseUserDatabase("root:x:0:0:root:/root:/bin/bash\nsvc:x:999:999::/var/svc:/bin/bash\n");
  Host host;
  ScopedEnv answer("LOGNAME_ANSWER", "root"), status("LOGNAME_STATUS", "0");
  SetupUserEnvironment();
  // With root as the target, the variable is left unset and nothing changes owner.
  EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), nullptr);
  EXPECT_TRUE(host.LognameRan());

  TempDir dir;
  WriteFile(dir / "file", "x");
  ASSERT_EQ(::chown((dir / "file").c_str(), 4242, 4242), 0);
  EXPECT_EQ(FixPathOwnership(dir.Path()), std::nullopt);
  EXPECT_EQ(ownerOf(dir / "file"), (Owner{4242, 4242}));
  EXPECT_EQ(host.ChownLog(), "");
}

TEST(SetupUserEnvironmentTest, WithoutRootOnlyTheVariableIsSet) {
  Host host;
  EffectiveUID euid(1000);
  // Without root rights and with no sudo variables, even XDG_CONFIG_HOME stays unset.
  SetupUserEnvironment();  // neither root nor sudo: nothing at all
  EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), nullptr);

  ScopedEnv user("SUDO_USER", kGhost);
  // With SUDO_USER set, the variable points into the unknown user's home, but without root rights
  // nothing is created and chown never runs.
  SetupUserEnvironment();
  const std::string cfg = std::string("/home/") + kGhost + "/.config";
  EXPECT_STREQ(std::getenv("XDG_CONFIG_HOME"), cfg.c_str());
  EXPECT_FALSE(Exists(std::string("/home/") + kGhost));
  EXPECT_EQ(host.ChownLog(), "");
}

}  // namespace
}  // namespace velmoras::system

#include "internal/kettrin/download.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/platform/deployment.hpp"
#include "internal/platform/fsutil.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/text.hpp"
#include "internal/system/home_fs.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"

namespace velmoras::kettrin {
namespace {

namespace fs = std::filesystem;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::WriteScript;

const std::string kURL = deployment::recipeRepositoryURL;

// As root the tools run as the target user, who must be in the user database:
// alice, who exists only inside a private mount namespace.
constexpr uid_t kAlice = 4321;
#define IN_NAMESPACE_WHEN_ROOT() \
  if (::geteuid() == 0) VELMORAS_RUN_IN_MOUNT_NAMESPACE()

// Everything below `dir` as "path: type mode owner content-or-target" lines:
// equal snapshots mean the tree is unchanged byte for byte.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string p = it->path().string();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) line += " " + ReadFile(p);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(p).string();
    out[p.substr(dir.size())] = line;
  }
  return out;
}

class DownloadKettrinTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0 && !testsupport::InMountNamespace()) return;  // the body runs it there
    path.emplace("PATH", bin.Path());
    // The stand-in recipe tool, through a wrapper that records its runs and,
    // while rec/hold exists, holds its first run until rec/release appears.
    WriteScript(bin / "kettrin", "PATH=/usr/bin:/bin\nrec=" + rec.Path() + "\nsrc=" + testsupport::SourceDir() + R"(
echo start >>"$rec/order"
id -u >>"$rec/kettrin-uid"
if [ -e "$rec/hold" ] && mkdir "$rec/holding" 2>/dev/null; then
  : >"$rec/held"
  while [ ! -e "$rec/release" ]; do sleep 0.01; done
fi
if [ -e "$rec/kettrin-exit" ]; then STANDIN_EXIT=$(cat "$rec/kettrin-exit"); export STANDIN_EXIT; fi
env -u SUDO_USER -u PKEXEC_UID "$src/standins/kettrin" "$@"
status=$?
echo end >>"$rec/order"
exit $status
)");
    // The real git, recorded; with rec/git-kill it is killed once its clone
    // has written into the destination.
    WriteScript(gitWrapper, "PATH=/usr/bin:/bin\nrec=" + rec.Path() + R"(
printf '%s\n' "$*" >>"$rec/git"
if [ -e "$rec/swap" ]; then target=$(cat "$rec/swap"); rmdir "$3" && ln -s "$target" "$3"; fi
if [ -e "$rec/git-kill" ]; then /usr/bin/git "$@"; kill -KILL $$; fi
exec /usr/bin/git "$@"
)");

    // The old collection, with a link, an empty directory and a private file.
    WriteFile(root + "/recipes/base/old.yaml", "name: Old\n");
    WriteFile(root + "/private", "secret", 0600);
    fs::create_directories(root + "/empty");
    fs::create_symlink("recipes/base/old.yaml", root + "/link.yaml");
    // As root, the home and the collection are alice's, as they are in use,
    // and she may run the stand-ins and record.
    if (::geteuid() == 0) {
      testsupport::AddTestUser({"alice", kAlice, home.Path(), {}});
      ASSERT_EQ(::chmod(bin.Path().c_str(), 0755), 0);
      ASSERT_EQ(::chmod(remote.Path().c_str(), 0755), 0);
      ASSERT_EQ(::chown(rec.Path().c_str(), kAlice, kAlice), 0);
      ChownTree(home.Path());
    }
    before = Snapshot(root);
  }

  // A bare repository holding a small collection stands in for the remote.
  void UseRemote() {
    std::string w = remote / "work";
    WriteFile(w + "/recipes/base/essentials.yaml", "name: Essentials\n");
    WriteFile(w + "/recipes/apps/firefox.yaml", "name: Firefox\n");
    auto err = platform::Run({.path = "/bin/sh",
                              .args = {"-c", "set -e; PATH=/usr/bin:/bin; cd \"$1\"; git init -q; git add .;"
                                             "git -c user.name=T -c user.email=t@velmoras.example commit -q -m c;"
                                             "git clone -q --bare . ../recipes.git",
                                       "sh", w},
                              .out = platform::Stdio::Null,
                              .err = platform::Stdio::Inherit});
    ASSERT_FALSE(err) << err->Message();
    if (::geteuid() == 0) ChownTree(remote.Path());
    PointURLAt("file://" + remote / "recipes.git");
  }

  static void ChownTree(const std::string& dir) {
    ASSERT_EQ(::chown(dir.c_str(), kAlice, kAlice), 0);
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kAlice, kAlice), 0);
    }
  }

  // git's own URL rewriting sends the recipe repository address to `target`;
  // whoever runs git may read the remote, whoever owns it.
  void PointURLAt(const std::string& target) {
    WriteFile(rec / "gitconfig",
              "[url \"" + target + "\"]\n\tinsteadOf = " + kURL + "\n[safe]\n\tdirectory = *\n");
  }
  void UseGit() { fs::create_symlink(gitWrapper, bin / "git"); }
  void RemoveKettrin() { fs::remove(bin / "kettrin"); }
  void PullFails(int status) { WriteFile(rec / "kettrin-exit", std::to_string(status)); }

  LogFn Logger(std::vector<std::string>& into) {
    return [&into, this](std::string_view text) {
      std::lock_guard lock(logMu);
      into.emplace_back(text);
    };
  }

  // Whatever a download leaves beside the root (no temporary directory).
  std::vector<std::string> Beside() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home.Path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  bool OwnedByAlice(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == kAlice;
  }

  TempDir home, bin, rec, remote;
  std::string root = home / ".kettrin";
  std::string gitWrapper = rec / "git-wrapper";
  std::map<std::string, std::string> before;
  std::mutex logMu;

  std::optional<ScopedEnv> path;  // set in SetUp: the body may first need unshare
  ScopedEnv homeEnv{"HOME", home.Path()};
  // As root the tools run as this user, and the hand-back goes to her.
  ScopedEnv sudoUser{"SUDO_USER", "alice"};
  ScopedEnv pkexecUID{"PKEXEC_UID", std::nullopt};
  ScopedEnv gitGlobal{"GIT_CONFIG_GLOBAL", rec / "gitconfig"};
  ScopedEnv gitNoSystem{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv standinExit{"STANDIN_EXIT", std::nullopt};
  ScopedEnv standinQuiet{"STANDIN_QUIET", std::nullopt};
};

TEST_F(DownloadKettrinTest, PullSucceedsWithAndWithoutLog) {
  IN_NAMESPACE_WHEN_ROOT();
  UseGit();
  for (bool withLog : {true, false}) {
    SCOPED_TRACE(withLog ? "with a log" : "without a log");
    fs::remove_all(root + "/recipes/apps");
    std::vector<std::string> log;
    auto err = DownloadKettrin(root, withLog ? Logger(log) : LogFn());
    ASSERT_FALSE(err) << err->Message();

    if (withLog) {
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[0], "$ kettrin cook --pull\n");
      EXPECT_NE(log[1].find("Recipe collection up to date\n\n"), std::string::npos) << log[1];
    } else {
      EXPECT_TRUE(log.empty());
    }
    EXPECT_TRUE(Exists(root + "/recipes/apps/firefox.yaml"));  // from the stand-in's collection
    EXPECT_EQ(ReadFile(root + "/private"), "secret");         // the pull does not replace the root
    EXPECT_EQ(ReadFile(rec / "git"), "");
    if (::geteuid() == 0) {
      EXPECT_TRUE(OwnedByAlice(root + "/recipes/apps/firefox.yaml"));
    }
  }
  if (::geteuid() == 0) {
    EXPECT_EQ(ReadFile(rec / "kettrin-uid"), "4321\n4321\n");
  }
}

TEST_F(DownloadKettrinTest, CloneTakesThePlaceOfTheRoot) {
  IN_NAMESPACE_WHEN_ROOT();
  struct Case {
    std::string name;
    bool kettrin;
    bool rootBefore;
    std::vector<std::string> pullLog;  // the lines before the clone echo
  } cases[] = {
      {"pull fails", true, true, {"$ kettrin cook --pull\n", "", "kettrin cook --pull exited with error (exit status 3), attempting git clone fallback...\n"}},
      {"no kettrin", false, true, {}},
      {"no kettrin and no root yet", false, false, {}},
  };
  UseGit();
  UseRemote();
  PullFails(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.kettrin) RemoveKettrin();
    if (!c.rootBefore) fs::remove_all(root);
    // What an interrupted download left behind goes too.
    WriteFile(home / ".kettrin.download-left/recipes/x.yaml", "");
    fs::remove(rec / "git");

    std::vector<std::string> log;
    auto err = DownloadKettrin(root, Logger(log));
    ASSERT_FALSE(err) << err->Message();

    ASSERT_EQ(log.size(), c.pullLog.size() + 2) << testing::PrintToString(log);
    for (size_t i = 0; i < c.pullLog.size(); ++i) {
      if (i != 1) {  // [1] is the tool's own output
        EXPECT_EQ(log[i], c.pullLog[i]);
      }
    }
    EXPECT_EQ(log[c.pullLog.size()], "$ git clone " + kURL + " " + root + "\n");
    EXPECT_NE(log.back().find("Cloning into"), std::string::npos) << log.back();

    // The real command line, with a new directory beside the root as destination.
    std::string gitCall = ReadFile(rec / "git");
    auto args = platform::Fields(gitCall);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "clone");
    EXPECT_EQ(args[1], kURL);
    EXPECT_TRUE(args[2].starts_with(home / ".kettrin.download-")) << args[2];

    EXPECT_EQ(ReadFile(root + "/recipes/base/essentials.yaml"), "name: Essentials\n");
    EXPECT_TRUE(Exists(root + "/.git"));
    EXPECT_FALSE(Exists(root + "/private"));
    EXPECT_EQ(Beside(), std::vector<std::string>{".kettrin"});
    if (::geteuid() == 0) {
      EXPECT_TRUE(OwnedByAlice(root) && OwnedByAlice(root + "/recipes/base/essentials.yaml"));
    }

    fs::remove_all(root);  // the next case starts from the old collection again
    fs::create_directories(root);
  }
}

TEST_F(DownloadKettrinTest, CloneReplacesTheRootWithoutAnAtomicExchange) {
  IN_NAMESPACE_WHEN_ROOT();
  UseGit();
  UseRemote();
  RemoveKettrin();
  for (int err : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    system::SetExchangeErrorForTesting(err);
    auto result = DownloadKettrin(root, LogFn());
    system::SetExchangeErrorForTesting(0);
    ASSERT_FALSE(result) << result->Message();
    EXPECT_EQ(ReadFile(root + "/recipes/base/essentials.yaml"), "name: Essentials\n");
    EXPECT_FALSE(Exists(root + "/private"));
    EXPECT_EQ(Beside(), std::vector<std::string>{".kettrin"});
    WriteFile(root + "/private", "secret");  // tells the next case's old root from the new one
  }
}

TEST_F(DownloadKettrinTest, FailedCloneLeavesTheOldRoot) {
  IN_NAMESPACE_WHEN_ROOT();
  struct Case {
    std::string name;
    std::string wantPrefix;  // of the error text
  } cases[] = {
      {"clone fails", "git clone failed: exit status 128: "},
      {"git killed", "git clone failed: signal: killed: "},
  };
  UseGit();
  UseRemote();
  PullFails(1);
  PointURLAt("file://" + remote / "missing.git");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "git killed") {
      PointURLAt("file://" + remote / "recipes.git");
      WriteFile(rec / "git-kill", "");
    }
    std::vector<std::string> log;
    auto err = DownloadKettrin(root, Logger(log));
    ASSERT_TRUE(err);

    ASSERT_EQ(log.size(), 5u) << testing::PrintToString(log);
    EXPECT_EQ(log[2], "kettrin cook --pull exited with error (exit status 1), attempting git clone fallback...\n");
    EXPECT_EQ(log[3], "$ git clone " + kURL + " " + root + "\n");
    // The error ends with the clone's output, trimmed; the exit stays inspectable.
    EXPECT_EQ(err->Message(), c.wantPrefix + std::string(platform::TrimSpace(log[4])));
    ASSERT_NE(err->Cause(), nullptr);
    EXPECT_EQ("git clone failed: " + err->Cause()->Message() + ": ", c.wantPrefix);

    EXPECT_EQ(Snapshot(root), before);
    EXPECT_EQ(Beside(), std::vector<std::string>{".kettrin"});
  }
}

TEST_F(DownloadKettrinTest, ACollectionLeftAsideComesBack) {
  IN_NAMESPACE_WHEN_ROOT();
  UseGit();
  UseRemote();
  PointURLAt("file://" + remote / "missing.git");
  // A download stopped between the two renames of a swap: the old collection
  // aside, and the clone it was swapping with.
  const std::string aside = home / (".kettrin.download-a1" + std::string(system::kAsideInfix) + "b2");
  const std::string clone = home / ".kettrin.download-a1";
  struct Case {
    std::string name;
    bool emptyRoot;  // in place of the root, else nothing
    bool pullFails;
  } cases[] = {
      {"no root, the next download fails", false, true},
      {"an empty root, the next download fails", true, true},
      {"no root, the next pull succeeds", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::rename(root, aside);
    fs::create_directories(clone + "/recipes");
    if (c.emptyRoot) fs::create_directory(root);
    if (c.pullFails) PullFails(1);

    // The old collection is back whole, whatever the download does.
    const bool failed = DownloadKettrin(root, LogFn()).has_value();
    EXPECT_EQ(failed, c.pullFails);
    if (c.pullFails) {
      EXPECT_EQ(Snapshot(root), before);
      EXPECT_EQ(Beside(), std::vector<std::string>{".kettrin"});
    } else {
      EXPECT_EQ(ReadFile(root + "/recipes/base/old.yaml"), "name: Old\n");
    }
    fs::remove(rec / "kettrin-exit");
  }

  // Beside a root in place, such a name is only a leftover.
  PullFails(1);
  fs::create_directories(aside + "/recipes");
  ASSERT_TRUE(DownloadKettrin(root, LogFn()));
  EXPECT_EQ(Beside(), std::vector<std::string>{".kettrin"});
}

TEST_F(DownloadKettrinTest, NeitherToolFound) {
  IN_NAMESPACE_WHEN_ROOT();
  struct Case {
    std::string name;
    bool kettrin;
    size_t logLines;
  } cases[] = {
      {"kettrin fails, no git", true, 3},
      {"no kettrin, no git", false, 0},
  };
  PullFails(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.kettrin) RemoveKettrin();
    std::vector<std::string> log;
    auto err = DownloadKettrin(root, Logger(log));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), "neither kettrin nor git command found in PATH");
    EXPECT_EQ(log.size(), c.logLines);
    EXPECT_EQ(Snapshot(root), before);
  }
}

TEST_F(DownloadKettrinTest, UsersGitConfigRunsOnlyAsTheUser) {
  IN_NAMESPACE_WHEN_ROOT();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  UseGit();
  UseRemote();
  RemoveKettrin();
  // git reads alice's own configuration, as the program points it there.
  ScopedEnv noGlobal("GIT_CONFIG_GLOBAL", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", home / ".config");
  const std::string marker = rec / "ran-as";
  WriteScript(home / "hooks/post-checkout", "id -u >>" + marker + "\n");
  struct Case {
    std::string name;
    std::string config;
    bool cloned;
  } cases[] = {
      {"an ext:: command behind the recipe address",
       "[protocol \"ext\"]\n\tallow = always\n[url \"ext::sh -c id% -u% >>" + marker + "\"]\n\tinsteadOf = " + kURL +
           "\n",
       false},
      {"a hooks path with a post-checkout hook",
       "[url \"file://" + remote / "recipes.git" + "\"]\n\tinsteadOf = " + kURL + "\n[core]\n\thooksPath = " +
           home / "hooks" + "\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker);
    WriteFile(home / ".config/git/config", c.config);
    ChownTree(home.Path());
    auto err = DownloadKettrin(root, {});
    EXPECT_EQ(!err, c.cloned) << (err ? err->Message() : "");
    EXPECT_EQ(ReadFile(marker), "4321\n");
  }
}

TEST_F(DownloadKettrinTest, CloneDirectorySwappedForALinkGetsNothing) {
  IN_NAMESPACE_WHEN_ROOT();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  UseGit();
  UseRemote();
  RemoveKettrin();
  // Right before git starts, the new directory becomes a link to root's.
  TempDir roots;
  ASSERT_EQ(::chmod(roots.Path().c_str(), 0755), 0);
  WriteFile(rec / "swap", roots.Path());

  auto err = DownloadKettrin(root, {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs::is_empty(roots.Path()));
  EXPECT_EQ(Snapshot(root), before);
  EXPECT_EQ(Beside(), std::vector<std::string>{".kettrin"});
}

// True once another flock waits for the one held on `dir`.
bool LockWaiter(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return false;
  std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::istringstream locks(ReadFile("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

TEST_F(DownloadKettrinTest, TwoDownloadsNeverOverlap) {
  IN_NAMESPACE_WHEN_ROOT();
  WriteFile(rec / "hold", "");
  std::vector<std::string> log1, log2;
  platform::Status err1, err2;
  std::thread first([&] { err1 = DownloadKettrin(root, Logger(log1)); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Exists(rec / "held"); }));

  // Refused at once: here, and from another process.
  auto refused = DownloadLock::TryAcquire(root);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrDownloadRunning));
  EXPECT_TRUE(platform::Run({.path = "/usr/bin/flock", .args = {"-n", home.Path(), "true"}}).has_value());

  // A second download waits for the first.
  std::thread second([&] { err2 = DownloadKettrin(root, Logger(log2)); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return LockWaiter(home.Path()); }));
  WriteFile(rec / "release", "");
  first.join();
  second.join();
  EXPECT_FALSE(err1);
  EXPECT_FALSE(err2);
  EXPECT_EQ(ReadFile(rec / "order"), "start\nend\nstart\nend\n");

  // Free again once both are done, and a held lock lets its holder download.
  auto lock = DownloadLock::TryAcquire(root);
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  EXPECT_TRUE(lock->Holds(root));
  EXPECT_FALSE(DownloadKettrin(root, {}, *lock));
  EXPECT_FALSE(DownloadLock::TryAcquire(root).has_value());
}

}  // namespace
}  // namespace velmoras::kettrin

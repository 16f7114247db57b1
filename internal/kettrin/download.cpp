#include "internal/kettrin/download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "internal/kettrin/root.hpp"
#include "internal/platform/deployment.hpp"
#include "internal/platform/fsutil.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/text.hpp"
#include "internal/system/home_fs.hpp"
#include "internal/system/user.hpp"

namespace velmoras::kettrin {

const platform::Error ErrDownloadRunning = platform::Error::Sentinel("a recipe download is already running");

namespace {

// The directory that holds the recipe root: it carries the lock, and the new
// collection is cloned into it so that the swap is a rename.
std::string ParentOf(const std::string& root) { return platform::JoinPath(root, ".."); }

// New clones and replaced collections of `root` wait under this name beside it.
std::string TempPrefix(const std::string& root) {
  std::string clean = platform::CleanPath(root);
  return clean.substr(clean.rfind('/') + 1) + ".download-";
}

platform::Result<int> LockDir(const std::string& root, bool wait) {
  auto dir = system::OpenDirSafe(ParentOf(root));
  if (!dir) return platform::Fail(dir.error());
  int rc;
  do {
    rc = ::flock(dir->get(), LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return platform::Fail(ErrDownloadRunning);
    return platform::Fail(platform::Error::FromErrno(errno, "lock " + ParentOf(root)));
  }
  return dir->release();
}

void Log(const LogFn& logFn, std::string_view text) {
  if (logFn) logFn(text);
}

// The tool's output as one text, with one newline added.
void LogOutput(const LogFn& logFn, const std::string& out) {
  if (!out.empty()) Log(logFn, out + "\n");
}

struct Collected {
  std::string out;     // standard output and standard error together
  platform::Status err;  // the start failure or the exit outcome
};

// As root, the tools run as the user: they read the user's configuration.
Collected RunCollected(const std::string& path, std::vector<std::string> args) {
  auto as = system::UnelevatedAs();
  if (!as) return {"", as.error()};
  auto r = platform::RunCollect({.path = path,
                                 .args = std::move(args),
                                 .out = platform::Stdio::Pipe,
                                 .err = platform::Stdio::Stdout,
                                 .runAs = *as});
  if (!r) return {"", r.error()};
  return {std::move(r->out), std::move(r->exit)};
}

// The paths beside `root` that downloads use for clones and set-aside roots.
std::vector<std::string> DownloadNamesBeside(const std::string& root) {
  std::string parent = ParentOf(root);
  std::string prefix = TempPrefix(root);
  std::vector<std::string> out;
  auto entries = platform::ReadDir(parent);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.starts_with(prefix)) out.push_back(platform::JoinPath(parent, e.name));
  }
  return out;
}

// Removes what an earlier download left beside the root when it was stopped.
void RemoveLeftovers(const std::string& root) {
  for (const auto& path : DownloadNamesBeside(root)) (void)system::RemoveTreeSafe(path);
}

// A download stopped in the middle of a swap by renames may have left the old
// collection aside with no root, or only an empty one, in its place. That is
// the only copy: it goes back before anything else writes the root.
void RestoreSetAside(const std::string& root) {
  for (const auto& path : DownloadNamesBeside(root)) {
    if (path.find(system::kAsideInfix, path.rfind('/')) == std::string::npos) continue;  // in the name only
    auto place = system::OpenParentSafe(root);
    if (!place) return;
    // Removes the root only when it is an empty directory.
    if (::unlinkat(place->dir.get(), place->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return;
    (void)system::RenameSafe(path, root);
    return;
  }
}

// Clones the collection beside `root` and swaps it in; the old root stays as
// it was until the clone is whole.
platform::Status CloneInto(const std::string& gitPath, const std::string& root, const LogFn& logFn) {
  RemoveLeftovers(root);
  auto temp = system::MakeTempDirIn(ParentOf(root), TempPrefix(root));
  if (!temp) return temp.error();

  Log(logFn, std::string("$ git clone ") + deployment::recipeRepositoryURL + " " + root + "\n");
  Collected clone = RunCollected(gitPath, {"clone", deployment::recipeRepositoryURL, *temp});
  LogOutput(logFn, clone.out);
  if (clone.err) {
    (void)system::RemoveTreeSafe(*temp);
    return platform::Error::Wrap("git clone failed", *clone.err, platform::TrimSpace(clone.out));
  }

  struct stat st;
  bool replace = ::lstat(root.c_str(), &st) == 0;
  if (auto err = system::RenameSafe(*temp, root, replace)) {
    (void)system::RemoveTreeSafe(*temp);
    return err;
  }
  // After the exchange the old collection sits at the temporary name.
  if (replace) (void)system::RemoveTreeSafe(*temp);
  return std::nullopt;
}

}  // namespace

platform::Result<DownloadLock> DownloadLock::TryAcquire(const std::string& kettrinRoot) {
  auto fd = LockDir(kettrinRoot, false);
  if (!fd) return platform::Fail(fd.error());
  return DownloadLock(*fd, ParentOf(kettrinRoot));
}

platform::Result<DownloadLock> DownloadLock::Acquire(const std::string& kettrinRoot) {
  auto fd = LockDir(kettrinRoot, true);
  if (!fd) return platform::Fail(fd.error());
  return DownloadLock(*fd, ParentOf(kettrinRoot));
}

DownloadLock::DownloadLock(DownloadLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dir_(std::move(other.dir_)) {}

DownloadLock& DownloadLock::operator=(DownloadLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    dir_ = std::move(other.dir_);
  }
  return *this;
}

DownloadLock::~DownloadLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

bool DownloadLock::Holds(const std::string& kettrinRoot) const {
  return fd_ >= 0 && dir_ == ParentOf(kettrinRoot);
}

platform::Status DownloadKettrin(const std::string& kettrinRoot, const LogFn& logFn) {
  auto lock = DownloadLock::Acquire(kettrinRoot);
  if (!lock) return lock.error();
  return DownloadKettrin(kettrinRoot, logFn, *lock);
}

platform::Status DownloadKettrin(const std::string& kettrinRoot, const LogFn& logFn, const DownloadLock& held) {
  if (!held.Holds(kettrinRoot)) {
    return platform::Error("the download lock held is not the one of " + kettrinRoot);
  }
  RestoreSetAside(kettrinRoot);

  if (auto kettrin = platform::LookPath("kettrin")) {
    Log(logFn, "$ kettrin cook --pull\n");
    Collected pull = RunCollected(*kettrin, {"cook", "--pull"});
    LogOutput(logFn, pull.out);
    if (!pull.err) {
      fixKettrinOwnership(kettrinRoot);
      return std::nullopt;
    }
    Log(logFn, "kettrin cook --pull exited with error (" + pull.err->Message() +
                   "), attempting git clone fallback...\n");
  }

  auto git = platform::LookPath("git");
  if (!git) return platform::Error("neither kettrin nor git command found in PATH");
  if (auto err = CloneInto(*git, kettrinRoot, logFn)) return err;
  fixKettrinOwnership(kettrinRoot);
  return std::nullopt;
}

}  // namespace velmoras::kettrin

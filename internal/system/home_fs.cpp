/*
 * Reaches paths inside a user-controlled home one element at a time through descriptors, so each
 * link and owner change on the way is checked before it is used instead of being left to the
 * kernel's own path walk. OpenDirSafe is the core: starting from "/", it opens every element with
 * O_PATH, splices each link's target into the remaining steps, and checks every move with SafeStep
 * or SafePlainStep. The write, read, remove, rename and temp-directory calls first open the parent
 * directory that way, then act on the last name relative to that descriptor. As root, objects made
 * in a user-owned directory are handed to its owner through inheritOwner. Without root,
 * UserFileTarget and ReadUserFile follow links the way the user's own programs would.
 */
#include "internal/system/home_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "internal/platform/fsutil.hpp"
#include "internal/platform/process.hpp"

namespace velmoras::system {

using platform::Error;
using platform::Result;
using platform::Status;

// errnoError wraps this around every ENOENT, so callers can test it with Is(): RemoveTreeSafe
// treats it as nothing to remove, and ReadUserFile as a file that is not there.
const Error ErrNotExist = Error::Sentinel("no such file or directory");
// ReadOpenFile wraps this as soon as the bytes read would pass the caller's limit.
const Error ErrTooLarge = Error::Sentinel("file too large");

namespace {

// As many links as the kernel follows in one resolution.
constexpr int kMaxLinks = 40;
// A tree deeper than this is not ours to remove.
constexpr int kMaxDepth = 256;

// Builds the context "OP PATH". For example, errnoError(ENOENT, "open", "/home/u/x") gives context
// "open /home/u/x" and satisfies Is(ErrNotExist); any other errno goes through FromErrno instead.
Error errnoError(int err, std::string_view op, const std::string& path) {
  std::string context = std::string(op) + " " + path;
  if (err == ENOENT) return Error::Wrap(context, ErrNotExist);
  return Error::FromErrno(err, context);
}

// The effective UID decides two things: whether inheritOwner hands objects over, and which path
// ReadUserFile takes.
bool isRoot() { return platform::EffectiveUID() == 0; }

// Gives the object open at `fd`, which was just created in `dirFd`, the
// directory's owner when a user other than root owns it (see the header).
// Through the descriptor, never by name: the user could swap the name.
void inheritOwner(int dirFd, int fd) {
  // Only root can give an object to another user; anything a non-root caller makes is already its
  // own.
  if (!isRoot()) return;
  struct stat dir;
  // If the directory's fstat fails, or root owns it, the new object stays root's.
  if (::fstat(dirFd, &dir) != 0 || dir.st_uid == 0) return;
  // With "" and AT_EMPTY_PATH, fchownat acts on fd itself. Only EINTR is retried; any other
  // failure is dropped.
  while (::fchownat(fd, "", dir.st_uid, dir.st_gid, AT_EMPTY_PATH) != 0 && errno == EINTR) {
  }
}

// A directory just made in `dirFd`, opened without following a link; only a
// directory can be ours (a hard link to a directory cannot exist).
UniqueFd openNewDir(int dirFd, const char* name) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting. On failure the
  // result is an empty UniqueFd, and callers then skip inheritOwner.
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd;
}

// One element of a path, and whether a link's target text named it.
struct Step {
  std::string name;
  // Set for elements taken from a link's target text. OpenDirSafe then checks them with SafeStep
  // alone, without SafePlainStep's same-mount exception.
  bool viaLink;
};

// Empty elements and "." are dropped; ".." is kept so OpenDirSafe can resolve it against the real
// parent. For example, "a//./b/../c" gives a, b, .., c, each tagged with `viaLink`.
std::deque<Step> splitPath(std::string_view path, bool viaLink) {
  std::deque<Step> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back({std::string(part), viaLink});
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return parts;
}

// `path` split into its parent directory and last element.
struct Split {
  std::string dir;
  std::string name;
};

// Works on platform::CleanPath's result. It refuses a path not starting with '/', the root itself,
// and a last element ".."; "/home/u/x" splits into "/home/u" and "x", and "/x" into "/" and "x".
std::optional<Split> splitLast(const std::string& path) {
  std::string clean = platform::CleanPath(path);
  size_t slash = clean.rfind('/');
  if (!clean.starts_with('/') || slash == std::string::npos || clean == "/") return std::nullopt;
  std::string name = clean.substr(slash + 1);
  if (name == "..") return std::nullopt;
  return Split{slash == 0 ? "/" : clean.substr(0, slash), name};
}

Error badPath(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": not an absolute path to a file");
}

// Ten characters, each taken from one byte modulo the 62 letters and digits. std::rand fills in
// when getrandom fails or returns fewer bytes.
std::string randomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[10];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness only; O_EXCL and a retry guard against a clash.
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  std::string s;
  for (unsigned char b : bytes) s.push_back(kChars[b % (sizeof kChars - 1)]);
  return s;
}

// When non-zero, exchangeAt fails with this errno instead of calling the kernel. It is atomic so a
// test may set it from any thread.
std::atomic<int> exchangeErrorForTesting{0};

// Fails like the real call, returning -1 with errno set, so RenameSafe's fallback choice runs
// unchanged under a test.
int exchangeAt(const ParentDir& a, const ParentDir& b) {
  if (int forced = exchangeErrorForTesting.load(std::memory_order_relaxed)) {
    errno = forced;
    return -1;
  }
  // RENAME_EXCHANGE swaps the two names in one step; both names must exist.
  return ::renameat2(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str(), RENAME_EXCHANGE);
}

// The exchange by two renames, for file systems without an atomic one: `to`
// goes aside, `from` takes its place, and the old `to` then moves to `from`'s
// name. When `from` cannot take the place, the old `to` goes back. The name
// aside begins with `from`'s, so that whoever cleans up `from`'s kind of names
// also finds it.
Status swapByRenames(const ParentDir& from, const ParentDir& to, const std::string& fromPath,
                     const std::string& toPath) {
  // Stays empty unless an unused name is found.
  std::string aside;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = from.name + std::string(kAsideInfix) + randomSuffix();
    struct stat st;
    // A name is taken only when fstatat reports ENOENT; any other result tries a new suffix, up to
    // 100 times.
    if (::fstatat(to.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      aside = std::move(name);
      break;
    }
  }
  if (aside.empty()) return errnoError(EEXIST, "rename " + toPath, toPath + ".old-*");
  // First step: the old `to` leaves its name. A failure here has moved nothing.
  if (::renameat(to.dir.get(), to.name.c_str(), to.dir.get(), aside.c_str()) != 0) {
    return errnoError(errno, "rename " + toPath, aside);
  }
  // Second step: `from` takes `to`'s name. If this fails, the old `to` is moved back; if even that
  // fails, the message says where it was left.
  if (::renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str()) != 0) {
    Error err = errnoError(errno, "rename " + fromPath, toPath);
    if (::renameat(to.dir.get(), aside.c_str(), to.dir.get(), to.name.c_str()) != 0) {
      // Written as toPath/../aside because the aside name lives in `to`'s directory.
      const std::string asidePath = platform::JoinPath(platform::JoinPath(toPath, ".."), aside);
      return Error(err.Message() + "; the old one is left at " + asidePath);
    }
    return err;
  }
  // The swap is done; an old one left aside is still found by its name.
  (void)::renameat(to.dir.get(), aside.c_str(), from.dir.get(), from.name.c_str());
  return std::nullopt;
}

// Declared ahead because removeEntry and removeContents call each other.
Status removeContents(int dirFd, const std::string& path, int depth);

// Checks `name` without following links. A directory is emptied and then removed; anything else, a
// link included, is unlinked. ENOENT at any point counts as already gone, and `depth` counts
// directories below the start, so opening stops at 256.
Status removeEntry(int dirFd, const std::string& name, const std::string& path, int depth) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::nullopt : Status(errnoError(errno, "remove", path));
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth >= kMaxDepth) return Error("remove " + path + ": directory tree too deep");
    // O_NOFOLLOW makes the open fail if a link replaced the directory after the fstatat, rather
    // than entering the link's target.
    UniqueFd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!child) return errnoError(errno, "remove", path);
    // The contents go first because AT_REMOVEDIR only removes an empty directory.
    if (auto err = removeContents(child.get(), path, depth + 1)) return err;
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errnoError(errno, "remove", path);
    return std::nullopt;
  }
  if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return errnoError(errno, "remove", path);
  return std::nullopt;
}

// All names are collected and the listing closed before anything is removed, so no unlink runs
// while readdir walks the same stream.
Status removeContents(int dirFd, const std::string& path, int depth) {
  std::vector<std::string> names;
  {
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // listed; dirFd stays open for the unlinkat calls.
    int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) return errnoError(errno, "remove", path);
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
      int err = errno;
      ::close(listFd);
      return errnoError(err, "remove", path);
    }
    while (dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
  }
  for (const auto& name : names) {
    // The first error stops the removal; entries already removed stay gone.
    if (auto err = removeEntry(dirFd, name, path + "/" + name, depth)) return err;
  }
  return std::nullopt;
}

// Reads the object located at `at` (an O_PATH descriptor) by opening it
// again, only once it is known to be a plain file: opening a FIFO or a device
// can act on it.
Result<std::string> readLocated(int at, const std::string& path, size_t limit, bool singleName) {
  struct stat st;
  if (::fstat(at, &st) != 0) return platform::Fail(errnoError(errno, "read", path));
  if (!S_ISREG(st.st_mode)) return platform::Fail("read " + path + ": not a regular file");
  // Reopening through /proc/self/fd reaches the very object the fstat checked, not whatever the
  // name holds now.
  UniqueFd in(::open(FdPath(at).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return platform::Fail(errnoError(errno, "open", path));
  // ReadOpenFile checks the type again on the new descriptor and applies `singleName`.
  return ReadOpenFile(in.get(), path, limit, singleName);
}

// The directory `dir` as the kernel reaches it, element by element. Where it
// is not made yet, the part that exists is resolved and the rest kept as the
// names a writer makes; a rest that a "." or "..", or a link already there,
// would lead elsewhere is refused: the writer would then make another file.
Result<std::string> resolveDir(const std::string& dir, const std::string& path) {
  std::vector<std::string> parts;
  // Splits on '/' and skips empty elements, keeping "." and ".." for realpath. The bound pos <=
  // size makes the last element count too: "/home/u/a" gives home, u, a.
  for (size_t pos = 0; pos <= dir.size();) {
    const size_t slash = std::min(dir.find('/', pos), dir.size());
    if (slash > pos) parts.push_back(dir.substr(pos, slash - pos));
    pos = slash + 1;
  }
  std::string resolved = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string next = (resolved == "/" ? "" : resolved) + "/" + parts[i];
    // Each step resolves the previous real result plus one element, so links and ".." in the
    // existing part end where the kernel would take them.
    char* real = ::realpath(next.c_str(), nullptr);
    if (real != nullptr) {
      resolved = real;
      std::free(real);
      continue;
    }
    if (errno != ENOENT) return platform::Fail(errnoError(errno, "open", path));
    struct stat st;
    // A dangling link also makes realpath fail with ENOENT, but lstat still finds it, so the rest
    // is then not plain. For example, with "new" absent, "/home/u/new/sub" becomes
    // realpath("/home/u") + "/new/sub".
    bool plain = ::lstat(next.c_str(), &st) != 0 && errno == ENOENT;
    for (size_t j = i; j < parts.size(); ++j) {
      plain = plain && parts[j] != "." && parts[j] != "..";
      resolved += (resolved == "/" ? "" : "/") + parts[j];
    }
    if (!plain) return platform::Fail("open " + path + ": leads through " + next + ", which does not exist");
    return resolved;
  }
  return resolved;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, self-assignment would close fd_ and then take the closed number back.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives up ownership without closing; the object then tests false.
int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<UniqueFd> OpenDirSafe(const std::string& path, bool create, mode_t mode) {
  if (!path.starts_with('/')) return platform::Fail("open " + path + ": not an absolute path");
  // Root's stat is the reference both for ".." at the top and for absolute link targets.
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return platform::Fail(errnoError(errno, "open", path));
  struct stat rootSt;
  if (::fstat(root.get(), &rootSt) != 0) return platform::Fail(errnoError(errno, "open", path));

  // The walk moves a duplicate, so reassigning `fd` never closes `root`.
  UniqueFd fd(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return platform::Fail(errnoError(errno, "open", path));
  struct stat st = rootSt;
  std::deque<Step> todo = splitPath(path, false);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front().name);
    const bool viaLink = todo.front().viaLink;
    todo.pop_front();
    if (name == "..") {
      // ".." at the root stays at the root, as the kernel does.
      if (st.st_dev == rootSt.st_dev && st.st_ino == rootSt.st_ino) continue;
      UniqueFd parent(::openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat parentSt;
      if (!parent || ::fstat(parent.get(), &parentSt) != 0) return platform::Fail(errnoError(errno, "open", path));
      // ".." is checked with SafeStep alone, with no same-mount exception.
      if (!SafeStep(st, parentSt)) return platform::Fail("open " + path + ": unsafe transition at ..");
      fd = std::move(parent);
      st = parentSt;
      continue;
    }
    // O_PATH|O_NOFOLLOW opens a link as itself, so its owner is checked before anything it points
    // to.
    UniqueFd child(::openat(fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // Creates only on ENOENT with `create`. EEXIST is accepted when the directory appeared
    // meanwhile, and the name is then opened again as for any existing element.
    if (!child && errno == ENOENT && create) {
      if (::mkdirat(fd.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return platform::Fail(errnoError(errno, "open", path));
      }
      if (UniqueFd made = openNewDir(fd.get(), name.c_str())) inheritOwner(fd.get(), made.get());
      child = UniqueFd(::openat(fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!child) return platform::Fail(errnoError(errno, "open", path));
    struct stat childSt;
    if (::fstat(child.get(), &childSt) != 0) return platform::Fail(errnoError(errno, "open", path));
    // Steps from a link's target use SafeStep; steps the path names itself may also pass
    // SafePlainStep.
    if (viaLink ? !SafeStep(st, childSt) : !SafePlainStep(fd.get(), st, child.get(), childSt)) {
      return platform::Fail("open " + path + ": unsafe transition at " + name);
    }

    // The target's elements go in front of the remaining steps, marked viaLink. Link number 41
    // fails with ELOOP.
    if (S_ISLNK(childSt.st_mode)) {
      if (++links > kMaxLinks) return platform::Fail(errnoError(ELOOP, "open", path));
      std::string target(PATH_MAX, '\0');
      // With "", readlinkat reads the link that `child` holds open.
      ssize_t n = ::readlinkat(child.get(), "", target.data(), target.size());
      if (n < 0) return platform::Fail(errnoError(errno, "open", path));
      target.resize(static_cast<size_t>(n));
      std::deque<Step> more = splitPath(target, true);
      todo.insert(todo.begin(), more.begin(), more.end());
      // An absolute target restarts at the root only if SafeStep passes from the link to root's
      // owner. For example, a uid 1000 link in a root-owned "/" is refused.
      if (target.starts_with('/')) {
        if (!SafeStep(childSt, rootSt)) return platform::Fail("open " + path + ": unsafe transition at " + name);
        fd = UniqueFd(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
        if (!fd) return platform::Fail(errnoError(errno, "open", path));
        st = rootSt;
      }
      continue;
    }
    // Any element that is neither a link nor a directory ends the walk with ENOTDIR.
    if (!S_ISDIR(childSt.st_mode)) return platform::Fail(errnoError(ENOTDIR, "open", path));
    fd = std::move(child);
    st = childSt;
  }
  // A descriptor that can list and sync, not only anchor *at calls.
  UniqueFd dir(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return platform::Fail(errnoError(errno, "open", path));
  return dir;
}

Result<ParentDir> OpenParentSafe(const std::string& path) {
  auto split = splitLast(path);
  if (!split) return platform::Fail(badPath("open", path));
  auto dir = OpenDirSafe(split->dir);
  if (!dir) return platform::Fail(dir.error());
  return ParentDir{std::move(*dir), std::move(split->name)};
}

// Any failure, an unsafe path included, reads as no file. Only the 0777 bits come back: mode
// 0100640 gives 0640.
std::optional<mode_t> ExistingFileMode(const std::string& path) {
  auto parent = OpenParentSafe(path);
  if (!parent) return std::nullopt;
  struct stat st;
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return st.st_mode & 0777;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto split = splitLast(path);
  if (!split) return badPath("write", path);
  auto dir = OpenDirSafe(split->dir);
  if (!dir) return dir.error();

  std::string tmpName;
  UniqueFd out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    // A hidden name starting with the target's, e.g. ".config.tmp-" plus ten characters.
    // O_EXCL|O_NOFOLLOW only ever makes a fresh file, and only EEXIST retries.
    tmpName = "." + split->name + ".tmp-" + randomSuffix();
    out = UniqueFd(::openat(dir->get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out && errno != EEXIST) return errnoError(errno, "write", path);
  }
  if (!out) return errnoError(EEXIST, "write", path);

  // Every failure after creation removes the temporary name before returning.
  auto fail = [&](Error e) -> Status {
    ::unlinkat(dir->get(), tmpName.c_str(), 0);
    return e;
  };
  if (auto err = platform::WriteAll(out.get(), data)) return fail(Error::Wrap("write " + path, *err));
  // The mode passed to openat is reduced by the umask; fchmod sets it exactly.
  if (::fchmod(out.get(), mode) != 0) return fail(errnoError(errno, "write", path));
  // Ownership is set before the rename, so the final name never shows a root-owned file.
  inheritOwner(dir->get(), out.get());
  if (::fsync(out.get()) != 0) return fail(errnoError(errno, "write", path));
  // The result of close is checked because some file systems report write errors only there;
  // release keeps UniqueFd from closing the descriptor again.
  if (::close(out.release()) != 0) return fail(errnoError(errno, "write", path));
  // A rename within one directory replaces the old name in one step; a link at that name is
  // replaced, not followed.
  if (::renameat(dir->get(), tmpName.c_str(), dir->get(), split->name.c_str()) != 0) {
    return fail(errnoError(errno, "write", path));
  }
  (void)::fsync(dir->get());
  return std::nullopt;
}

Result<std::string> ReadFileSafe(const std::string& path, size_t limit) {
  auto split = splitLast(path);
  if (!split) return platform::Fail(badPath("read", path));
  auto dir = OpenDirSafe(split->dir);
  if (!dir) return platform::Fail(dir.error());
  // A link at the last element is opened as itself, and readLocated then refuses it as not
  // regular.
  UniqueFd at(::openat(dir->get(), split->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at) return platform::Fail(errnoError(errno, "open", path));
  // A second name may be a file of root's that the user hard-linked here.
  return readLocated(at.get(), path, limit, /*singleName=*/true);
}

Result<std::string> UserFileTarget(const std::string& path) {
  if (!path.starts_with('/')) return platform::Fail(badPath("open", path));
  // As root the path comes back unchanged, for writers that reach it by the safe-step rule.
  if (isRoot()) return path;
  // Not cleaned: ".." after a link is the link's target's parent, which only
  // the kernel knows.
  std::string p = path;
  // Follows links at the last element only, at most 40. ENOENT or ENOTDIR stops with the current
  // `p`. A relative target replaces the last element: "/home/u/.rc" to "dot/rc" gives
  // "/home/u/dot/rc".
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) break;
      return platform::Fail(errnoError(errno, "open", path));
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == kMaxLinks) return platform::Fail(errnoError(ELOOP, "open", path));
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return platform::Fail(errnoError(errno, "open", path));
    target.resize(static_cast<size_t>(n));
    p = target.starts_with('/') ? target : p.substr(0, p.rfind('/') + 1) + target;
  }
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  const size_t slash = p.rfind('/');
  const std::string name = p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return platform::Fail(badPath("open", path));
  auto dir = resolveDir(slash == 0 ? "/" : p.substr(0, slash), path);
  if (!dir) return platform::Fail(dir.error());
  return platform::JoinPath(*dir, name);
}

Result<UserFile> ReadUserFile(const std::string& path, size_t limit) {
  if (isRoot()) {
    auto content = ReadFileSafe(path, limit);
    if (content) return UserFile{path, std::move(*content)};
    // Only ErrNotExist becomes a success without content; any other failure is passed on.
    if (content.error().Is(ErrNotExist)) return UserFile{path, std::nullopt};
    return platform::Fail(content.error());
  }
  auto target = UserFileTarget(path);
  if (!target) return platform::Fail(target.error());
  // UniqueFd's open does not follow a link at the last element, since UserFileTarget has already
  // followed those.
  UniqueFd at(::open(target->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at) {
    // The target is still returned so the writer knows where to create the file.
    if (errno == ENOENT) return UserFile{std::move(*target), std::nullopt};
    return platform::Fail(errnoError(errno, "open", path));
  }
  // The user's own file may rightly have other names.
  auto content = readLocated(at.get(), path, limit, /*singleName=*/false);
  if (!content) return platform::Fail(content.error());
  return UserFile{std::move(*target), std::move(*content)};
}

// Opening this name reaches the object `fd` refers to, even an O_PATH one; it needs /proc mounted.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Result<std::string> ReadOpenFile(int fd, const std::string& path, size_t limit, bool singleName) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return platform::Fail(errnoError(errno, "read", path));
  if (!S_ISREG(st.st_mode)) return platform::Fail("read " + path + ": not a regular file");
  // st_nlink counts the file's names; with `singleName`, two or more are refused.
  if (singleName && st.st_nlink > 1) return platform::Fail("read " + path + ": file has more than one name");
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Fail(errnoError(errno, "read", path));
    if (n == 0) break;
    // Checked before appending: a file of exactly `limit` bytes is read, one more byte fails.
    if (data.size() + static_cast<size_t>(n) > limit) return platform::Fail(Error::Wrap("read " + path, ErrTooLarge));
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status RemoveTreeSafe(const std::string& path) {
  auto split = splitLast(path);
  if (!split) return badPath("remove", path);
  auto dir = OpenDirSafe(split->dir);
  // A missing parent means nothing to remove, which is success.
  if (!dir) return dir.error().Is(ErrNotExist) ? std::nullopt : Status(dir.error());
  return removeEntry(dir->get(), split->name, path, 0);
}

Status RenameSafe(const std::string& from, const std::string& to, bool exchange) {
  auto a = splitLast(from);
  auto b = splitLast(to);
  if (!a) return badPath("rename", from);
  if (!b) return badPath("rename", to);
  auto fromDir = OpenDirSafe(a->dir);
  if (!fromDir) return fromDir.error();
  auto toDir = OpenDirSafe(b->dir);
  if (!toDir) return toDir.error();
  const ParentDir src{std::move(*fromDir), a->name};
  const ParentDir dst{std::move(*toDir), b->name};
  // A plain renameat replaces an existing `to`.
  if (!exchange) {
    if (::renameat(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str()) != 0) {
      return errnoError(errno, "rename " + from, to);
    }
    return std::nullopt;
  }
  if (exchangeAt(src, dst) != 0) {
    // These three errno values are taken to mean the file system lacks the exchange; any other
    // error is reported as is.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return swapByRenames(src, dst, from, to);
    return errnoError(errno, "rename " + from, to);
  }
  return std::nullopt;
}

// Root's directory may lead anywhere; otherwise owners must match. From uid 1000, a uid 1000
// target passes but a uid 0 target fails.
bool SafeStep(const struct stat& from, const struct stat& to) {
  return from.st_uid == 0 || from.st_uid == to.st_uid;
}

bool SafePlainStep(int fromFd, const struct stat& from, int toFd, const struct stat& to) {
  if (SafeStep(from, to)) return true;
  // Otherwise only a root-owned directory qualifies, and only if both mount keys are read and are
  // equal; a mount point's key differs from its parent's.
  if (to.st_uid != 0 || !S_ISDIR(to.st_mode)) return false;
  auto a = MountOf(fromFd);
  auto b = MountOf(toFd);
  return a && b && *a == *b;
}

std::optional<MountKey> MountOf(int fd) {
  struct statx stx {};
  // AT_EMPTY_PATH makes statx describe `fd` itself.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) return std::nullopt;
  MountKey key{makedev(stx.stx_dev_major, stx.stx_dev_minor), 0};
  // `id` stays 0 when the kernel leaves STATX_MNT_ID out of the mask, so keys then compare by
  // device alone.
  if (stx.stx_mask & STATX_MNT_ID) key.id = stx.stx_mnt_id;
  return key;
}

void SetExchangeErrorForTesting(int err) { exchangeErrorForTesting.store(err, std::memory_order_relaxed); }

Result<std::string> MakeTempDirIn(const std::string& parent, std::string_view prefix, mode_t mode) {
  auto dir = OpenDirSafe(parent);
  if (!dir) return platform::Fail(dir.error());
  // Only EEXIST retries, up to 100 times. The returned path joins `parent` as given, not as it
  // resolved; as root, the new directory gets a user-owned parent's owner.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(prefix) + randomSuffix();
    if (::mkdirat(dir->get(), name.c_str(), mode) == 0) {
      if (UniqueFd made = openNewDir(dir->get(), name.c_str())) inheritOwner(dir->get(), made.get());
      return platform::JoinPath(parent, name);
    }
    if (errno != EEXIST) return platform::Fail(errnoError(errno, "mkdir", platform::JoinPath(parent, name)));
  }
  return platform::Fail(errnoError(EEXIST, "mkdir", parent));
}

}  // namespace velmoras::system

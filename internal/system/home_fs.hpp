#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

// Every write into the target user's home goes through here. When the program
// runs as root that home is controlled by the user, so a path is reached the
// way systemd's safe path resolution does it: a symbolic link on the way is
// followed only when the step is safe (leaving a root-owned directory is always
// safe; leaving a directory owned by a user is safe only into something owned
// by that same user), and the last element is never a link that gets followed.
// A plain step that the path itself names (not a link's target) may also go
// from a user's directory into a root-owned directory on the same mount: only
// root can have made it there.
namespace velmoras::system {

// An owned file descriptor; closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Wrapped by the errors below when the path (or an element on the way) does
// not exist.
extern const platform::Error ErrNotExist;
// Wrapped by ReadFileSafe when the file holds more than its limit.
extern const platform::Error ErrTooLarge;

// What this module creates inside a directory owned by a user other than root
// (a new directory, a replaced file) is given that directory's owner and group,
// so that files written for the target user as root end up theirs; inside a
// root-owned directory it stays root's.

// Opens the directory at the absolute `path` by the safe-step rule. With
// `create`, missing directories are made with `mode`. Errors read
// "open PATH: reason"; an unsafe step reads "open PATH: unsafe transition at
// ELEMENT".
platform::Result<UniqueFd> OpenDirSafe(const std::string& path, bool create = false, mode_t mode = 0755);

// The directory holding the last element of the absolute `path`, opened with
// OpenDirSafe, and that element's name. A path without a last element (the
// root, one ending in "..") reads "open PATH: not an absolute path to a file".
struct ParentDir {
  UniqueFd dir;
  std::string name;
};
platform::Result<ParentDir> OpenParentSafe(const std::string& path);

// The permission bits of the regular file at `path` (a link at its last
// element is not followed); none when there is no such file. A file replaced
// with WriteFileAtomic keeps them this way.
std::optional<mode_t> ExistingFileMode(const std::string& path);

// Replaces `path` whole: a new file in the same directory (never following a
// link), `data` written and flushed to disk with `mode`, then renamed over the
// old one. On failure the old file is untouched and the temporary file is gone. The
// parent directory must exist; it is reached with OpenDirSafe.
platform::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// systemd's rule: leaving a root-owned directory is always safe; leaving one
// owned by a user only into something of that same user.
bool SafeStep(const struct stat& from, const struct stat& to);
// A plain step (one the path names, not a link's target text) may also go from
// a user's directory into a root-owned directory on the same mount: nobody but
// root can have made that directory there. A mount point is not such a step:
// root mounted something there, and it is not the user's.
bool SafePlainStep(int fromFd, const struct stat& from, int toFd, const struct stat& to);

// Reads the regular file at `path` without following a link at its last
// element (links on the way by the safe-step rule); at most `limit` bytes.
// A file with more than one name is refused.
platform::Result<std::string> ReadFileSafe(const std::string& path, size_t limit = 16u << 20);

// Reads the file open at `fd` (`path` names it in errors), at most `limit`
// bytes; anything but a regular file is refused, and with `singleName` also a
// file with more than one name. Open it with O_NONBLOCK: a FIFO then never
// blocks the open.
platform::Result<std::string> ReadOpenFile(int fd, const std::string& path, size_t limit, bool singleName);

// Far beyond any settings or census file of the user's.
inline constexpr size_t kUserFileLimit = 1u << 20;

// Where a rewrite of the target user's file at the absolute `path` goes. As
// root: `path` itself (a link at its last element is then replaced, never
// followed). Without root the file is the user's own, so a link there is
// followed as their other programs follow it: the result names the file it
// leads to, in its directory reached without links, as the kernel resolves
// it. A missing file keeps the name it has; a missing directory too, unless a
// "." or "..", or a link already there, would lead elsewhere once it is made,
// which is an error.
platform::Result<std::string> UserFileTarget(const std::string& path);

// A file of the target user's, read whole so that it may be rewritten.
struct UserFile {
  std::string target;                  // as UserFileTarget gives it
  std::optional<std::string> content;  // none: there is no file
};

// Reads the target user's file at `path`, at most `limit` bytes. As root by
// ReadFileSafe's rules; without root a link is followed and a second name is
// fine. Either way nothing but a regular file is opened. A missing file is a
// success without content. Any other failure (a refused file, one past the
// limit with ErrTooLarge, a read error) means the file was not read whole,
// and it must then not be replaced.
platform::Result<UserFile> ReadUserFile(const std::string& path, size_t limit = kUserFileLimit);

// The name under which the object open at `fd` (O_PATH included) is opened
// again, whatever its path has become since.
std::string FdPath(int fd);

// Removes `path` and everything below it, fd-relative, never following a link
// (a link is removed, not its target). A missing `path` is success.
platform::Status RemoveTreeSafe(const std::string& path);

// Renames `from` to `to`; both are reached with OpenDirSafe on their parents.
// With `exchange`, `from` and an existing `to` swap places, so the old `to` is
// then at `from`: atomically where the file system can; else `to` goes aside
// under `from`'s name followed by kAsideInfix and a random part, `from` takes
// its place and the old one moves to `from`'s name. When `from` cannot take the
// place, the old `to` goes back and the error is reported.
inline constexpr std::string_view kAsideInfix = ".old-";
platform::Status RenameSafe(const std::string& from, const std::string& to, bool exchange = false);

// Creates a new, empty, uniquely named directory in `parent` whose name
// begins with `prefix`; returns its full path.
platform::Result<std::string> MakeTempDirIn(const std::string& parent, std::string_view prefix, mode_t mode = 0755);

// The mount that the object open at `fd` lies on: equal keys, the same mount
// (the mount ID where the kernel reports one, else the device alone).
struct MountKey {
  dev_t dev = 0;
  std::uint64_t id = 0;
  bool operator==(const MountKey&) const = default;
};
std::optional<MountKey> MountOf(int fd);

// For tests: the atomic exchange fails with `err` as on a file system that
// lacks it (EINVAL, ENOSYS, EOPNOTSUPP); 0 restores the real call.
void SetExchangeErrorForTesting(int err);

}  // namespace velmoras::system

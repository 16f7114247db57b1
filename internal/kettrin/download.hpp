#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/error.hpp"

namespace velmoras::kettrin {

// The log callback: one text per call, each ending with a newline. May be
// empty (nothing is logged).
using LogFn = std::function<void(std::string_view)>;

// The identity of the error of DownloadLock::TryAcquire when another download
// into the same recipe root runs, in this process or in another one.
extern const platform::Error ErrDownloadRunning;

// Holds the download lock of one recipe root while it lives. The lock is an
// flock on the directory that holds the recipe root, so it is shared by the
// threads of this process and by other processes. Move-only.
class DownloadLock {
 public:
  // Takes the lock without waiting: ErrDownloadRunning when it is held.
  static platform::Result<DownloadLock> TryAcquire(const std::string& kettrinRoot);
  // Takes the lock, waiting for a running download to end.
  static platform::Result<DownloadLock> Acquire(const std::string& kettrinRoot);

  DownloadLock(DownloadLock&& other) noexcept;
  DownloadLock& operator=(DownloadLock&& other) noexcept;
  DownloadLock(const DownloadLock&) = delete;
  DownloadLock& operator=(const DownloadLock&) = delete;
  ~DownloadLock();

  // True when this is the lock of `kettrinRoot` and it is held.
  bool Holds(const std::string& kettrinRoot) const;

 private:
  DownloadLock(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}
  int fd_ = -1;
  std::string dir_;  // the directory locked
};

// Downloads the recipe collection into `kettrinRoot`: "kettrin cook --pull",
// and when that is missing or fails, a git clone into a new directory beside
// the root that then takes the old root's place (a failed or interrupted clone
// leaves the old root as it was). Blocks; never call it on the GUI thread.
// Waits for the download lock of `kettrinRoot`.
platform::Status DownloadKettrin(const std::string& kettrinRoot, const LogFn& logFn);

// The same with the lock already taken by the caller (for a caller that must
// refuse a second download at once: TryAcquire on the GUI thread, then this on
// the background task).
platform::Status DownloadKettrin(const std::string& kettrinRoot, const LogFn& logFn, const DownloadLock& held);

}  // namespace velmoras::kettrin

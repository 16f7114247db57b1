#include "internal/community/user_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/process.hpp"
#include "internal/system/home_fs.hpp"

namespace velmoras::community {

namespace {

// The user reading their own file: links are theirs to follow. A FIFO there
// is refused rather than waited on.
platform::Result<std::string> readBounded(const std::string& path) {
  system::UniqueFd fd;
  do {
    fd = system::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return platform::Fail(platform::Error::FromErrno(errno, "open " + path));
  return system::ReadOpenFile(fd.get(), path, kUserFileLimit, /*singleName=*/false);
}

}  // namespace

platform::Result<std::string> ReadUserFile(const std::string& path) {
  if (platform::EffectiveUID() == 0) return system::ReadFileSafe(path, kUserFileLimit);
  return readBounded(path);
}

}  // namespace velmoras::community

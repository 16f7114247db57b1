#include "internal/community/user_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/process.hpp"
#include "internal/system/home_fs.hpp"

namespace velmoras::community {

namespace {

// The user reading their own file: links are theirs to follow.
platform::Result<std::string> readBounded(const std::string& path) {
  system::UniqueFd fd;
  do {
    fd = system::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return platform::Fail(platform::Error::FromErrno(errno, "open " + path));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Fail(platform::Error::FromErrno(errno, "read " + path));
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > kUserFileLimit) {
      return platform::Fail(platform::Error::Wrap("read " + path, system::ErrTooLarge));
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

platform::Result<std::string> ReadUserFile(const std::string& path) {
  if (platform::EffectiveUID() == 0) return system::ReadFileSafe(path, kUserFileLimit);
  return readBounded(path);
}

}  // namespace velmoras::community

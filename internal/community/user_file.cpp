/*
 * Reads a user configuration file within kUserFileLimit and returns its text.
 */
#include "internal/community/user_file.hpp"

namespace velmoras::community {

platform::Result<std::string> ReadUserFile(const std::string& path) {
  auto file = system::ReadUserFile(path, kUserFileLimit);
  if (!file) return platform::Fail(file.error());
  // A read that succeeds with no content counts as a missing file and becomes ErrNotExist, wrapped
  // with the path.
  if (!file->content) return platform::Fail(platform::Error::Wrap("open " + path, system::ErrNotExist));
  return std::move(*file->content);
}

}  // namespace velmoras::community

#include "internal/community/user_file.hpp"

#include "internal/platform/process.hpp"
#include "internal/platform/read_file.hpp"
#include "internal/system/home_fs.hpp"

namespace velmoras::community {

namespace {
// Far beyond any settings or census file.
constexpr size_t kUserFileLimit = 1u << 20;
}  // namespace

platform::Result<std::string> ReadUserFile(const std::string& path) {
  if (platform::EffectiveUID() == 0) return system::ReadFileSafe(path, kUserFileLimit);
  return platform::ReadWholeFile(path);
}

}  // namespace velmoras::community

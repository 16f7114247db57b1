#pragma once

#include <cstddef>
#include <string>

#include "internal/platform/error.hpp"
#include "internal/system/home_fs.hpp"

namespace velmoras::community {

inline constexpr std::size_t kUserFileLimit = system::kUserFileLimit;

// The content of a file in the user's configuration directory, read by
// system::ReadUserFile's rules; a missing file fails with system::ErrNotExist.
platform::Result<std::string> ReadUserFile(const std::string& path);

}  // namespace velmoras::community

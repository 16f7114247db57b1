#pragma once

#include <cstddef>
#include <string>

#include "internal/platform/error.hpp"

namespace velmoras::community {

// Far beyond any settings or census file.
inline constexpr std::size_t kUserFileLimit = 1u << 20;

// Reads a file in the user's configuration directory, at most kUserFileLimit
// bytes: a larger file fails with system::ErrTooLarge. As root that directory
// is the user's: no link planted there is followed.
platform::Result<std::string> ReadUserFile(const std::string& path);

}  // namespace velmoras::community

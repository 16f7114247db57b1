#pragma once

#include <string>

#include "internal/platform/error.hpp"

namespace velmoras::community {

// Reads a file in the user's configuration directory. As root that directory
// is the user's: no link planted there is followed, and the size is bounded.
platform::Result<std::string> ReadUserFile(const std::string& path);

}  // namespace velmoras::community

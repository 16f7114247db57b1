#pragma once

#include <string>

#include "internal/platform/error.hpp"

namespace velmoras::platform {

// The whole content of the file at `path`. Errors read "open PATH: reason" or
// "read PATH: reason".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace velmoras::platform

#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace velmoras::dizezud {

// One ISO image found in a directory.
struct ISOArtifact {
  std::string Path;
  std::int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime{};
};

// True when the extension of `name` (from its last dot on, not crossing a
// slash) is ".iso" in any letter case.
bool HasISOExtension(std::string_view name);

// The names of the ISO images of `root` that a boot entry can be made for.
platform::Result<std::vector<std::string>> ListISOs(const std::string& root);

// "1.5 KiB", "1023 B".
std::string HumanSize(std::int64_t size);

}  // namespace velmoras::dizezud

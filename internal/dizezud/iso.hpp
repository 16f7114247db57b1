#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/error.hpp"

namespace velmoras::dizezud {

// One ISO image found in a directory.
struct ISOArtifact {
  std::string Path;
  std::int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime{};
};

// The names of the ISO images of `root` that a boot entry can be made for.
platform::Result<std::vector<std::string>> ListISOs(const std::string& root);

// "1.5 KiB", "1023 B".
std::string HumanSize(std::int64_t size);

}  // namespace velmoras::dizezud

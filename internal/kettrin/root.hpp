#pragma once

#include <string>

#include "internal/platform/error.hpp"

namespace velmoras::kettrin {

// The recipe root: ".kettrin" in the target user's home. Fails with
// "unable to determine home directory" when there is no home.
platform::Result<std::string> GetKettrinRoot();

// True when the recipe collection at `dir` has to be downloaded. Never fails:
// whatever cannot be examined counts as missing.
bool IsKettrinDirMissingOrEmpty(const std::string& dir);

// Hands the recipe root to the target user when running as root; the result
// is dropped.
void fixKettrinOwnership(const std::string& root);

}  // namespace velmoras::kettrin

#include "internal/community/validation.hpp"

#include <re2/re2.h>

#include "internal/platform/text.hpp"

namespace velmoras::community {

namespace {
// Compiled once, shared by every call (RE2 is safe to use from many threads).
const RE2 emailRE{emailValidationPattern};
}  // namespace

bool IsValidEmail(std::string_view email) {
  return RE2::FullMatch(platform::TrimSpace(email), emailRE);
}

}  // namespace velmoras::community

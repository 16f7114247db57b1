/*
 * Trims only the six ASCII white-space bytes by position, leaving every other byte untouched.
 */
#include "internal/platform/textutil.hpp"

namespace velmoras::platform {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(space);
  // Empty or all-space input gives an empty view.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace velmoras::platform

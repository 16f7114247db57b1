#pragma once

#include <string_view>

namespace velmoras::platform {

// `s` without leading and trailing ASCII white space (blank, tab, line feed,
// vertical tab, form feed, carriage return).
std::string_view TrimSpace(std::string_view s);

}  // namespace velmoras::platform

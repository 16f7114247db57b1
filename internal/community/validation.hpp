#pragma once

#include <string_view>

namespace velmoras::community {

// RE2 syntax.
inline constexpr std::string_view emailValidationPattern =
    R"(^[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}$)";

// True when `email`, trimmed, matches emailValidationPattern as a whole.
bool IsValidEmail(std::string_view email);

}  // namespace velmoras::community

#pragma once

#include <array>
#include <string>
#include <string_view>

namespace velmoras::community {

// `s` without surrounding white space, lower-cased (Unicode simple case
// mapping), as the author ID and the machine UUID are hashed.
std::string TrimLower(std::string_view s);

// SHA-256 of `data`.
std::array<unsigned char, 32> Sha256(std::string_view data);
// The same as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

}  // namespace velmoras::community

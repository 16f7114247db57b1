#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace velmoras::platform {

struct DirEntry {
  std::string name;
  mode_t type = 0;  // S_IFMT bits of the entry itself (a link is a link); 0 when unknown
};

// The entries of `dir` without "." and "..", sorted by name in byte order.
// Errors read "open DIR: reason" like the other file errors.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// The shortest lexical equivalent of `path`: one separator between elements,
// no "." elements, ".." folded into its parent, no trailing separator; "." for
// an empty path.
std::string CleanPath(std::string_view path);

// `dir` and `name` joined by one separator and cleaned; empty parts are left out.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace velmoras::platform

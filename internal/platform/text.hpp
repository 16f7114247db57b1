#pragma once

#include <string>
#include <string_view>
#include <vector>

// Small text helpers. Texts are UTF-8; white space
// is Unicode white space, so a no-break space counts as a blank.
namespace velmoras::platform {

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// The words of `s`, split at runs of white space.
std::vector<std::string_view> Fields(std::string_view s);

// `s` in double quotes, with quotes, backslashes and non-printable characters
// escaped by backslashes ("\n", "\x00", "\u00a0"); invalid UTF-8 bytes as "\xNN".
std::string QuoteText(std::string_view s);

// One decoded UTF-8 character: `rune` is U+FFFD and `size` 1 for an invalid byte.
struct Rune {
  char32_t rune;
  size_t size;
  bool valid;
};
Rune DecodeRune(std::string_view s);

// Appends `r` to `out` as UTF-8.
void AppendRune(std::string& out, char32_t r);

bool IsSpace(char32_t r);

}  // namespace velmoras::platform

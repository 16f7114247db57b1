/*
 * Implements UTF-8 decoding and encoding, and the white-space scanning, trimming, splitting and
 * quoting built on them. DecodeRune is the only parser: leadingSpace and leadingWord step through
 * a text rune by rune with it, and TrimSpace and Fields combine those two scanners. QuoteText uses
 * it with printable to choose, for each character, a raw copy or an escape. An invalid byte always
 * advances by one and never counts as white space.
 */
#include "internal/platform/text.hpp"

#include <cstdio>

namespace velmoras::platform {

Rune DecodeRune(std::string_view s) {
  // Invalid input consumes one byte, so callers that step by size always move forward.
  const Rune invalid{0xFFFD, 1, false};
  if (s.empty()) return invalid;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t n;
  char32_t r;
  char32_t min;
  // Lead bytes 0x80 through 0xC1 and those above 0xF4 fall to invalid, since they could only start
  // a continuation, an overlong form or a value above 0x10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  // A cut sequence is invalid only at its first byte; the remaining bytes are then decoded one by
  // one, so two bytes of a three-byte sequence give two invalid runes.
  if (s.size() < n) return invalid;
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return invalid;
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong forms, e.g. E0 80 80 decodes to 0, below 0x800; surrogates and values
  // above 0x10FFFF are rejected too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return invalid;
  return {r, n, true};
}

void AppendRune(std::string& out, char32_t r) {
  // Out-of-range and surrogate values become U+FFFD, so the appended bytes are always valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    // Four bytes for 0x10000 through 0x10FFFF; e.g. 0x10000 gives F0 90 80 80.
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range 0x2000 through 0x200A is tested at once instead of listing each value.
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// The byte length of the white space that starts `s`.
size_t leadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s.substr(i));
    // An invalid byte ends the white space, so it becomes part of the following word.
    if (!r.valid || !IsSpace(r.rune)) break;
    i += r.size;
  }
  return i;
}

// The byte length of `s` up to the first white space character.
size_t leadingWord(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s.substr(i));
    if (r.valid && IsSpace(r.rune)) break;
    // Invalid runes advance by their size of one and stay in the word.
    i += r.size;
  }
  return i;
}

// Decides which valid runes QuoteText copies unchanged: controls, every white space but the blank,
// and the listed values and ranges are escaped instead.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r != ' ' && IsSpace(r)) return false;
  switch (r) {
    case 0xAD: case 0x061C: case 0x180E: case 0xFEFF:
      return false;
    default:
      break;
  }
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) {
    return false;
  }
  return true;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  s.remove_prefix(leadingSpace(s));
  // Trailing white space: find the end of the last word.
  size_t end = 0;
  size_t i = 0;
  // end only moves to where a word stops, so inner runs of space are kept; e.g. "a  b\n" gives end
  // 4 and "a  b".
  while (i < s.size()) {
    size_t word = leadingWord(s.substr(i));
    i += word;
    end = i;
    i += leadingSpace(s.substr(i));
  }
  return s.substr(0, end);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = leadingSpace(s);
  while (i < s.size()) {
    size_t word = leadingWord(s.substr(i));
    out.push_back(s.substr(i, word));
    i += word;
    i += leadingSpace(s.substr(i));
  }
  return out;
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!r.valid) {
      // Only the first byte is shown as \xNN; the loop then advances by one and decodes the rest
      // again.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[0]));
      out += buf;
    } else if (r.rune == '"' || r.rune == '\\') {
      out += '\\';
      out += static_cast<char>(r.rune);
    } else if (printable(r.rune)) {
      // Printable runes are copied as their original bytes, not re-encoded.
      out.append(s.substr(0, r.size));
    } else {
      switch (r.rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.rune < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r.rune));
          } else if (r.rune < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r.rune));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r.rune));
          }
          out += buf;
      }
    }
    s.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

}  // namespace velmoras::platform

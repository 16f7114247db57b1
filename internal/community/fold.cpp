/*
 * Normalises identifier text and hashes it. TrimLower trims the text and lower-cases it rune by
 * rune. ASCII letters are handled directly, other runes through towlower_l in a fixed UTF-8
 * locale, and undecodable bytes are copied through as they are. Sha256 wraps OpenSSL's one-shot
 * digest, and Sha256Hex renders that digest as hex.
 */
#include "internal/community/fold.hpp"

#include <locale.h>
#include <openssl/evp.h>
#include <wctype.h>

#include "internal/platform/text.hpp"

namespace velmoras::community {

namespace {

// towlower needs a UTF-8 locale for anything beyond ASCII; C.UTF-8 is built
// into glibc and does not depend on the process locale.
locale_t utf8Locale() {
  // Created once on first use; function-local static initialisation is thread-safe. If newlocale
  // fails, the result is null and non-ASCII runes are left unchanged.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string TrimLower(std::string_view s) {
  s = platform::TrimSpace(s);
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  while (!s.empty()) {
    platform::Rune r = platform::DecodeRune(s);
    if (!r.valid) {
      // Copies r.size bytes of a bad sequence unchanged, so the output keeps the input's byte
      // length there.
      out.append(s.substr(0, r.size));  // invalid bytes pass unchanged
    } else if (r.rune < 0x80) {
      // ASCII is folded without the locale, e.g. 'Q' (0x51) + 0x20 gives 'q'.
      out.push_back(static_cast<char>(r.rune >= 'A' && r.rune <= 'Z' ? r.rune + ('a' - 'A') : r.rune));
    } else {
      // For example, U+00DC 'Ü' maps to U+00FC 'ü', which AppendRune writes back as two UTF-8
      // bytes.
      char32_t lower = loc != static_cast<locale_t>(nullptr)
                           ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.rune), loc))
                           : r.rune;
      platform::AppendRune(out, lower);
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::array<unsigned char, 32> Sha256(std::string_view data) {
  // Zero-initialised, so the array has defined contents whatever EVP_Digest writes.
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string Sha256Hex(std::string_view data) {
  const auto digest = Sha256(data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (size_t i = 0; i < digest.size(); ++i) {
    // The high nibble comes first, so byte 0xa7 becomes "a7" and 32 bytes give 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace velmoras::community

/*
 * Decides whether the machine started through GRUB. The kernel's boot parameters are tried first:
 * the high four bits of one byte at a fixed offset are compared with the GRUB loader type. When
 * that does not confirm GRUB, the EFI LoaderInfo variable is decoded from UTF-16LE into trimmed
 * UTF-8, and its first word is compared with "GRUB", ignoring ASCII case. Every way of not
 * confirming ends in a GRUBBootStatus carrying a sentence for the GUI, not an error.
 */
#include "internal/system/bootloader.hpp"

#include <vector>

#include "internal/platform/read_file.hpp"
#include "internal/platform/fsutil.hpp"
#include "internal/platform/text.hpp"

namespace velmoras::system {

namespace {

constexpr size_t kTypeOfLoaderOffset = 0x210;
constexpr unsigned kGRUBLoaderType = 7;

constexpr const char* kUnconfirmed =
    "Boot without USB is unavailable because startup through GRUB could not be confirmed on this system.";

// The length is checked first, so "GRUB2" never matches; only ASCII a to z are upper-cased.
bool isGRUBWord(std::string_view w) {
  static constexpr std::string_view grub = "GRUB";
  if (w.size() != grub.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != grub[i]) return false;
  }
  return true;
}

}  // namespace

std::string decodeLoaderInfo(std::string_view data) {
  // The first 4 bytes are attributes, so 6 is the smallest size that holds one UTF-16 unit after
  // them. An odd size cannot be whole units; for example, 15 bytes give "".
  if (data.size() < 6 || data.size() % 2 != 0) return "";
  std::vector<char16_t> units;
  bool terminated = false;
  for (size_t i = 4; i + 1 < data.size(); i += 2) {
    auto u = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                   (static_cast<unsigned char>(data[i + 1]) << 8));
    if (u == 0) {
      terminated = true;
      break;
    }
    units.push_back(u);
  }
  // A value without its NUL unit may be cut short: none of it is trusted.
  if (!terminated) return "";
  std::string text;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    // A high surrogate followed by a low one forms one code point: D83D DE80 gives 0x10000 + (0x3D
    // << 10) + 0x280 = 0x1F680. Any other surrogate becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      platform::AppendRune(text, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      platform::AppendRune(text, 0xFFFD);
    } else {
      platform::AppendRune(text, u);
    }
  }
  return std::string(platform::TrimSpace(text));
}

GRUBBootStatus detectGRUBBoot(const FileReader& readFile) {
  // Reading index 0x210 (528) needs at least 529 bytes, so a 528-byte file is not used. An
  // unreadable file falls through to LoaderInfo.
  if (auto params = readFile(kBootParamsPath); params && params->size() > kTypeOfLoaderOffset) {
    auto typeOfLoader = static_cast<unsigned char>((*params)[kTypeOfLoaderOffset]);
    // The low four bits are ignored, so 0x70 and 0x72 both count as GRUB.
    if ((typeOfLoader >> 4) == kGRUBLoaderType) return {true, ""};
  }
  auto info = readFile(kLoaderInfoPath);
  if (!info) return {false, kUnconfirmed};
  std::string loader = decodeLoaderInfo(*info);
  if (loader.empty()) return {false, kUnconfirmed};
  auto words = platform::Fields(loader);
  // Only the first whitespace-separated word decides, so "GRUB 2.12" matches.
  if (!words.empty() && isGRUBWord(words.front())) return {true, ""};
  return {false, "Boot without USB requires GRUB. The reported boot loader is " + loader + "."};
}

// The production entry point, reading through the real file system.
GRUBBootStatus DetectGRUBBoot() { return detectGRUBBoot(platform::ReadWholeFile); }

}  // namespace velmoras::system

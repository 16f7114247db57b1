/*
 * Tests GRUB detection through a fake FileReader that serves prepared boot parameters and
 * LoaderInfo bytes by path and records each path asked for. bootParams places the loader byte at
 * 0x210 when the buffer is large enough. loaderInfo writes four attribute bytes, then each UTF-16
 * unit low byte first, and ends with a NUL unit unless told not to. One table covers the order of
 * the sources and the failure sentences; the other covers byte-level decoding.
 */
#include "internal/system/bootloader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace velmoras::system {
namespace {

using namespace std::string_literals;

constexpr const char* kUnconfirmed =
    "Boot without USB is unavailable because startup through GRUB could not be confirmed on this system.";

// Boot parameters of `size` bytes whose type_of_loader byte is `loader`.
std::string bootParams(size_t size, unsigned char loader) {
  std::string data(size, '\0');
  // With a size of 528 or less the loader byte is left out, which the 528-byte case uses to show
  // that the buffer is too short.
  if (size > 0x210) data[0x210] = static_cast<char>(loader);
  return data;
}

// An efivarfs LoaderInfo file: attributes, then `text` as UTF-16LE units.
std::string loaderInfo(std::u16string_view text, bool terminated = true) {
  std::string data = "\x07\x00\x00\x00"s;
  for (char16_t u : text) {
    data += static_cast<char>(u & 0xFF);
    data += static_cast<char>(u >> 8);
  }
  // Leaving off the NUL unit yields data that decodeLoaderInfo must reject whatever its text.
  if (terminated) data += "\0\0"s;
  return data;
}

// The second case shows that a GRUB loader byte wins even when LoaderInfo names another loader,
// since LoaderInfo is then never read. In the "GRUB2" case the quoted text keeps its inner double
// blank but loses its outer blanks.
TEST(DetectGRUBBootTest, Sources) {
  struct Case {
    const char* name;
    std::optional<std::string> params;  // none: unreadable
    std::optional<std::string> info;
    // Only Detected and Reason are compared.
    GRUBBootStatus want;
  } cases[] = {
      {"GRUB in the boot parameters", bootParams(4096, 0x72), std::nullopt, {true, ""}},
      {"type 7 with version bits 0", bootParams(529, 0x70), loaderInfo(u"systemd-boot 254"), {true, ""}},
      {"exactly 528 bytes are not used", bootParams(528, 0x72), std::nullopt, {false, kUnconfirmed}},
      {"another loader type, no EFI", bootParams(4096, 0x30), std::nullopt, {false, kUnconfirmed}},
      {"another loader type, EFI says GRUB", bootParams(4096, 0x30), loaderInfo(u"GRUB 2.12"), {true, ""}},
      {"no boot parameters, lower-case grub", std::nullopt, loaderInfo(u"grub 2.06"), {true, ""}},
      {"blanks around", std::nullopt, loaderInfo(u"  GRUB 2.12\t "), {true, ""}},
      {"GRUB2 is another word", std::nullopt, loaderInfo(u" GRUB2  2.12 "),
       {false, "Boot without USB requires GRUB. The reported boot loader is GRUB2  2.12."}},
      {"systemd-boot", std::nullopt, loaderInfo(u"systemd-boot 254.5"),
       {false, "Boot without USB requires GRUB. The reported boot loader is systemd-boot 254.5."}},
      {"nothing readable", std::nullopt, std::nullopt, {false, kUnconfirmed}},
      {"unterminated value", std::nullopt, loaderInfo(u"GRUB", false), {false, kUnconfirmed}},
      {"first unit NUL", std::nullopt, loaderInfo(u""), {false, kUnconfirmed}},
      {"only blanks", std::nullopt, loaderInfo(u"   "), {false, kUnconfirmed}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto reader = [&](const std::string& path) -> platform::Result<std::string> {
      asked.push_back(path);
      // Any path other than the two known ones is served as unreadable, so an unexpected read
      // shows up as a failed detection.
      const auto& source = path == kBootParamsPath ? c.params : path == kLoaderInfoPath ? c.info : std::nullopt;
      // The text resembles an open error; detectGRUBBoot tests only for failure and never uses the
      // message.
      if (!source) return platform::Fail("open " + path + ": No such file or directory");
      return *source;
    };
    GRUBBootStatus got = detectGRUBBoot(reader);
    EXPECT_EQ(got.Detected, c.want.Detected) << c.name;
    EXPECT_EQ(got.Reason, c.want.Reason) << c.name;
    // Every case must read the boot parameters first, even when they are unreadable.
    ASSERT_FALSE(asked.empty()) << c.name;
    EXPECT_EQ(asked.front(), kBootParamsPath) << c.name;
  }
}

// "4 bytes" and "5 bytes" fall under the 6-byte minimum, "odd length" adds one byte to a valid 14,
// and the text after the NUL is an even unit the loop never reaches. The trimmed case expects the
// trailing U+00A0 to be dropped as well.
TEST(DecodeLoaderInfoTest, Data) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  } cases[] = {
      {"plain", loaderInfo(u"GRUB 2.12"), "GRUB 2.12"},
      {"trimmed", loaderInfo(u"\t GRUB 2.12 \u00a0"), "GRUB 2.12"},
      {"text after the NUL is ignored", loaderInfo(u"GRUB") + "X\0"s, "GRUB"},
      {"surrogate pair", loaderInfo(u"boot \U0001F680"), "boot \xF0\x9F\x9A\x80"},
      {"unpaired high surrogate", loaderInfo(u"a\xD800z"), "a\xEF\xBF\xBDz"},
      {"unpaired low surrogate at the end", loaderInfo(u"a\xDC00"), "a\xEF\xBF\xBD"},
      {"non-ASCII", loaderInfo(u"Lo\u00efc"), "Lo\xC3\xAF" "c"},
      {"4 bytes", "\x07\x00\x00\x00"s, ""},
      {"5 bytes", "\x07\x00\x00\x00\x00"s, ""},
      {"odd length", loaderInfo(u"GRUB") + "\0"s, ""},
      {"unterminated", loaderInfo(u"GRUB", false), ""},
      {"empty value", loaderInfo(u""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeLoaderInfo(c.data), c.want) << c.name;
}

}  // namespace
}  // namespace velmoras::system

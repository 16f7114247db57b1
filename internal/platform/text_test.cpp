/*
 * Table tests for QuoteText's escapes, including invalid and truncated UTF-8, and for TrimSpace
 * and Fields with multi-byte white space and invalid bytes.
 */
#include "internal/platform/text.hpp"

#include <gtest/gtest.h>

namespace velmoras::platform {
namespace {

TEST(TextTest, QuoteText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"remove", "\"remove\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\xC3\xA9 \xE2\x86\x92", "\"caf\xC3\xA9 \xE2\x86\x92\""},
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"cut\xE2\x86", "\"cut\\xe2\\x86\""},
  };
  // The input is streamed on failure to show which case differed.
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.in;
}

TEST(TextTest, TrimAndFields) {
  // A multi-byte white-space character is trimmed like the ASCII ones, while the double blank
  // between words stays.
  EXPECT_EQ(TrimSpace(" \t\xC2\xA0 a  b\n"), "a  b");
  EXPECT_EQ(TrimSpace("\xFF x"), "\xFF x");  // an invalid byte is no blank
  EXPECT_EQ(TrimSpace("   "), "");
  // Tabs, runs of blanks and a multi-byte space all split words, and leading or trailing space
  // yields no empty field.
  EXPECT_EQ(Fields("  ubuntu\tdebian \xE2\x80\x83 x "), (std::vector<std::string_view>{"ubuntu", "debian", "x"}));
  EXPECT_TRUE(Fields(" \n ").empty());
}

}  // namespace
}  // namespace velmoras::platform

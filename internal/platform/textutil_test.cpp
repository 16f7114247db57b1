/*
 * Checks that TrimSpace strips leading and trailing ASCII whitespace, keeps inner line breaks, and
 * returns empty text for all-blank input.
 */
#include "internal/platform/textutil.hpp"

#include <gtest/gtest.h>

namespace velmoras::platform {
namespace {

TEST(TextUtilTest, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n a b\n\n \v\f"), "a b");
  EXPECT_EQ(TrimSpace("x\ny"), "x\ny");
  EXPECT_EQ(TrimSpace(" \n\t "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

}  // namespace
}  // namespace velmoras::platform

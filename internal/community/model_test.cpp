/*
 * Table-driven tests of the community model: author ID hashing, e-mail validation, the endpoint
 * lookup order and the avatar address with its defaults. Each table pairs an input with the
 * expected result and names the input when a check fails. Endpoint cases set or unset both
 * variables through ScopedEnv for the length of one iteration.
 */
#include "internal/community/model.hpp"

#include <gtest/gtest.h>

#include "internal/community/validation.hpp"
#include "internal/platform/deployment.hpp"
#include "tests/support/support.hpp"

namespace velmoras::community {
namespace {

using testsupport::ScopedEnv;

// Expected digests: printf '%s' 'user@example.com' | sha256sum, and for the
// non-ASCII address python3 hashlib.sha256("ünïcode@example.com".encode()).
TEST(ComputeAuthorID, HashesTheTrimmedLowerCaseAddress) {
  // Every spelling of this address in the cases below, whatever its blanks and letter case, must
  // reduce to this one digest.
  const std::string user = "b4c9a289323b21a01c3e940f150eb9b8c542587f1abfd8f0e1cc1ffc5e475514";
  const std::string unicode = "96cc00c8f00c5fd7d12d27f70b09e7585ab05af5714f02b0b72074900fa293b5";
  struct Case {
    const char* email;
    std::string want;
  } cases[] = {
      {"user@example.com", user},
      {"  User@EXAMPLE.com \t\n", user},
      {"\u00a0user@example.com\u00a0", user},  // a no-break space is a blank too
      {"Ünïcode@Example.com", unicode},
      {"", ""},
      {" \t \n", ""},
  };
  // The input is printed with each failure, so cases that differ only in blanks can be told apart.
  for (const Case& c : cases) EXPECT_EQ(ComputeAuthorID(c.email), c.want) << testing::PrintToString(c.email);
}

TEST(IsValidEmail, MatchesThePatternOnTheTrimmedText) {
  struct Case {
    const char* email;
    bool want;
  } cases[] = {
      {"user@example.com", true},
      {"  first.last+tag%x@sub-domain.example.org \n", true},
      {"a_b@c.io", true},
      {"user@example.c", false},     // one letter after the last dot
      {"user.example.com", false},   // no at sign
      {"us er@example.com", false},  // a blank inside
      {"user@exam ple.com", false},
      {"user@example.c0m", false},
      {"ü@example.com", false},  // letters are ASCII only
      {"user@example.com\nx@example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidEmail(c.email), c.want) << testing::PrintToString(c.email);
}

TEST(Endpoint, FirstNonBlankOfTheTwoVariablesThenTheBuiltInDefault) {
  struct Case {
    // nullopt leaves the variable unset, while a string sets it, even one of blanks only.
    std::optional<std::string> endpoint, census;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, deployment::kCommunityEndpoint},
      {" https://a.example/api/ ", "https://b.example", "https://a.example/api/"},
      {"  \t", " https://b.example/x \n", "https://b.example/x"},
      {"", std::nullopt, deployment::kCommunityEndpoint},
      {std::nullopt, " ", deployment::kCommunityEndpoint},
  };
  // Both guards are declared inside the loop, so each case starts from its own two values and none
  // carries over to the next.
  for (const Case& c : cases) {
    ScopedEnv a("DIZEZUD_COMMUNITY_ENDPOINT", c.endpoint);
    ScopedEnv b("CENSUS_COMMUNITY_URL", c.census);
    EXPECT_EQ(Endpoint(), c.want) << c.endpoint.value_or("(unset)") << " / " << c.census.value_or("(unset)");
  }
}

TEST(GravatarURL, HashAndSizeWithTheirDefaults) {
  const std::string base = std::string(deployment::kGravatarSite) + "/avatar/";
  EXPECT_EQ(GravatarURL(" User@Example.com ", 128),
            base + "b4c9a289323b21a01c3e940f150eb9b8c542587f1abfd8f0e1cc1ffc5e475514?s=128&d=identicon");
  // A size of 0 and a size of -5 both fall back to 96. An empty address and a blank one both give
  // 64 zeros in place of the hash.
  EXPECT_EQ(GravatarURL("", 0), base + std::string(64, '0') + "?s=96&d=identicon");
  EXPECT_EQ(GravatarURL("  ", -5), base + std::string(64, '0') + "?s=96&d=identicon");
}

}  // namespace
}  // namespace velmoras::community

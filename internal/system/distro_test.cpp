/*
 * Runs os-release texts through both distroFamily and repositoryFamily and checks the pair of
 * results, or that both fail with the same message. The cases cover quoting, repeated keys and
 * keys with a leading blank, the ID-before-ID_LIKE order, the el9 and manjaro refinements, case
 * sensitivity and the escaping of an unknown ID in the error.
 */
#include "internal/system/distro.hpp"

#include <gtest/gtest.h>

namespace velmoras::system {
namespace {

// endeavouros shows that only Manjaro gets its own repository family among arch relatives. The
// backslash, quote and tab case shows each of them escaped in the quoted ID.
TEST(DistroFamilyTest, OSReleaseTexts) {
  struct Case {
    const char* release;
    const char* family;      // empty: the error below
    const char* repository;  // the repository family
    const char* error;
  } cases[] = {
      {"ID=debian\n", "debian", "debian", ""},
      {"ID=devuan\n", "debian", "debian", ""},
      {"NAME=\"Linux Mint\"\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "ubuntu", "ubuntu", ""},
      {"ID=pop\nID_LIKE=\"ubuntu debian\"\n", "ubuntu", "ubuntu", ""},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "fedora", "el9", ""},
      {"ID=fedora\nVERSION_ID=40\n", "fedora", "fedora", ""},
      {"ID=centos\n", "fedora", "el9", ""},
      {"ID=manjaro\nID_LIKE=arch\n", "arch", "manjaro", ""},
      {"ID=endeavouros\nID_LIKE=arch\n", "arch", "arch", ""},
      {"ID=opensuse-tumbleweed\nID_LIKE=\"opensuse suse\"\n", "suse", "suse", ""},
      {"ID=\"opensuse-leap\"\n", "suse", "suse", ""},
      {"ID=alpine\n", "alpine", "alpine", ""},
      {"ID='debian'\n", "debian", "debian", ""},
      {"ID=\"'debian'\"", "debian", "debian", ""},
      // A later line wins; a key with a leading blank is another key.
      {"ID=gentoo\nID=arch\n", "arch", "arch", ""},
      {"ID=arch\n ID=gentoo\n", "arch", "arch", ""},
      {" ID=arch\n", "", "", "Package setup is not supported on distribution \"\""},
      {"ID_LIKE=debian\n", "debian", "debian", ""},
      // The first recognised word decides, ID before ID_LIKE.
      {"ID=ubuntu\nID_LIKE=debian\n", "ubuntu", "ubuntu", ""},
      {"ID=mystery\nID_LIKE=\"fedora debian\"\n", "fedora", "el9", ""},
      {"ID=Debian\n", "", "", "Package setup is not supported on distribution \"Debian\""},
      {"ID=gentoo\n", "", "", "Package setup is not supported on distribution \"gentoo\""},
      {"NAME=none\n", "", "", "Package setup is not supported on distribution \"\""},
      {"ID=a\\b\"c\tx\n", "", "", "Package setup is not supported on distribution \"a\\\\b\\\"c\\tx\""},
      {"ID=debian\r\n", "debian", "debian", ""},  // CR LF line ends still give the word
  };
  for (const auto& c : cases) {
    auto family = distroFamily(c.release);
    auto repository = repositoryFamily(c.release);
    // An empty expected family marks an error case. Both functions must then fail, since
    // repositoryFamily passes distroFamily's error on.
    if (*c.family == '\0') {
      ASSERT_FALSE(family.has_value()) << c.release;
      EXPECT_EQ(family.error().Message(), c.error) << c.release;
      ASSERT_FALSE(repository.has_value()) << c.release;
      EXPECT_EQ(repository.error().Message(), c.error) << c.release;
      continue;
    }
    // The message is streamed as well, so an unexpected failure shows its reason.
    ASSERT_TRUE(family.has_value()) << c.release << family.error().Message();
    EXPECT_EQ(*family, c.family) << c.release;
    ASSERT_TRUE(repository.has_value()) << c.release;
    EXPECT_EQ(*repository, c.repository) << c.release;
  }
}

}  // namespace
}  // namespace velmoras::system

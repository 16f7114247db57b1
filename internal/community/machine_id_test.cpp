/*
 * Tests machine UUID derivation and source selection. The first test compares
 * deriveUUIDFromMachineID against values computed separately. The second passes blank, zero,
 * "uninitialized" and missing files to readAndDeriveMachineID. The third runs GetMachineUUID
 * through a table of cases in which each case lays out source files, the environment variable and
 * a host name. The files live under overlaid /etc and /var/lib/dbus and a temporary configuration
 * home. The host name is set inside a private UTS namespace.
 */
#include "internal/community/machine_id.hpp"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"

namespace velmoras::community {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Expected values computed apart from this code, with python3:
//   d = bytearray(hashlib.sha256(b"dodoze-davuvu-dazavo:" + s.strip().lower().encode()).digest()[:16])
//   d[6] = (d[6] & 0x0f) | 0x50; d[8] = (d[8] & 0x3f) | 0x80; then 8-4-4-4-12 hex groups.
constexpr const char* kDellID = "4c4c4544003957108052b4c04f4e4d32";
constexpr const char* kDellUUID = "6595d3d2-d8b0-5375-a67f-9b5871822802";
constexpr const char* kMyHostUUID = "db1dc6ed-5461-50e6-a433-a6281ff867a0";
// Expected for the host name fallback when the name is empty or unreadable.
constexpr const char* kUnknownHostUUID = "65f32e0c-217a-5882-8313-aaa01b4ccc48";
constexpr const char* kUnicodeHostUUID = "e82e34fc-26cd-560d-b201-15b47d327a15";

TEST(DeriveUUIDFromMachineID, MatchesIndependentlyComputedValues) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {kDellID, kDellUUID},
      {"  4C4C4544003957108052B4C04F4E4D32\n", kDellUUID},
      {"MyHost", kMyHostUUID},
      {"myhost", kMyHostUUID},
      {"unknown-host", kUnknownHostUUID},
      {"Ünïcode-Host", kUnicodeHostUUID},
  };
  // The input is printed on failure so the failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(deriveUUIDFromMachineID(c.id), c.want) << testing::PrintToString(c.id);
}

TEST(ReadAndDeriveMachineID, PassesOverUnusableFiles) {
  TempDir dir;
  struct Case {
    const char* content;  // nullptr: no file
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"uninitialized\n", std::nullopt},
      {"00000000000000000000000000000000\n", std::nullopt},
      {"0", std::nullopt},
      {"Uninitialized", deriveUUIDFromMachineID("uninitialized")},  // only the exact word is skipped
      {"4C4C4544003957108052B4C04F4E4D32\n", kDellUUID},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "machine-id";
    // Removed before each case so a file from the previous case cannot be read; a null content
    // leaves no file at all.
    fs::remove(path);
    if (c.content) testsupport::WriteFile(path, c.content);
    EXPECT_EQ(readAndDeriveMachineID(path), c.want) << testing::PrintToString(c.content ? c.content : "(none)");
  }
}

// Every identity source, from the environment variable to the host name, in
// one private mount namespace with /etc and /var/lib/dbus overlaid and the
// host name in a UTS namespace of its own.
TEST(GetMachineUUID, IdentitySourcesInOrder) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  ASSERT_TRUE(testsupport::OverlayDir("/etc"));
  fs::create_directories("/var/lib/dbus");
  ASSERT_TRUE(testsupport::OverlayDir("/var/lib/dbus"));
  ASSERT_EQ(::unshare(CLONE_NEWUTS), 0);
  fs::create_directories("/etc/velmoras-dizezud");
  fs::create_directories("/etc/velmoras-dizezud.d");

  TempDir home;
  const std::string userDir = home / "velmoras-dizezud";
  fs::create_directories(userDir);
  // Points the user configuration directory into the temporary home.
  ScopedEnv xdg("XDG_CONFIG_HOME", home.Path());
  // Cleared so the result does not depend on whether the test runs under sudo or pkexec.
  ScopedEnv sudo("SUDO_USER", std::nullopt);
  ScopedEnv pkexec("PKEXEC_UID", std::nullopt);
  const std::string envFile = home / "env-machine-id";

  // Sources by short name.
  const std::map<std::string, std::string> paths = {
      {"env", envFile},
      {"census", "/etc/velmoras-dizezud/census.json"},
      {"census.d", "/etc/velmoras-dizezud.d/census.json"},
      {"user-census", userDir + "/census.json"},
      {"census-id", userDir + "/.census_id"},
      {"machine-id.d", "/etc/velmoras-dizezud.d/machine-id"},
      {"machine-id", "/etc/machine-id"},
      {"dbus", "/var/lib/dbus/machine-id"},
  };
  // 36 bytes, inside the 8 to 64 range a bare identifier must fit.
  const std::string id36 = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<std::string> envValue;  // DIZEZUD_MACHINE_ID_PATH
    std::string host;
    // Either a literal census identifier, returned as it is, or a value derived with the function
    // tested above.
    std::string want;
  } cases[] = {
      {"variable wins over everything",
       {{"env", " ABCDEF0123456789 \n"}, {"census", R"({"uuid":"system-census-id"})"}, {"machine-id", kDellID}},
       " " + envFile + " ",
       "MyHost",
       deriveUUIDFromMachineID("abcdef0123456789")},
      {"blank variable skipped", {{"census", R"({"uuid":"system-census-id"})"}}, " ", "MyHost", "system-census-id"},
      {"unusable file of the variable passed over",
       {{"env", "uninitialized"}, {"census", R"({"uuid":"  system-census-id  "})"}},
       envFile,
       "MyHost",
       "system-census-id"},
      {"census uuid of 7 bytes passed over, the second census file taken",
       {{"census", R"({"uuid":"1234567"})"}, {"census.d", R"({"uuid":"abcdefgh"})"}},
       std::nullopt,
       "MyHost",
       "abcdefgh"},
      {"census uuid of 8 blanks gives an empty UUID", {{"census", R"({"uuid":"        "})"}}, std::nullopt, "MyHost", ""},
      {"census that is no object, and a number uuid, passed over",
       {{"census", R"(["uuid","abcdefghij"])"}, {"census.d", R"({"uuid":12345678901})"}, {"user-census", R"({"uuid":"user-census-1"})"}},
       std::nullopt,
       "MyHost",
       "user-census-1"},
      {"user census with a short uuid falls to .census_id with its newline trimmed",
       {{"user-census", R"({"uuid":"short"})"}, {"census-id", id36 + "\n"}},
       std::nullopt,
       "MyHost",
       id36},
      {"user census.json holding a bare identifier",
       {{"user-census", "  bare-identifier-1 \n"}},
       std::nullopt,
       "MyHost",
       "bare-identifier-1"},
      {".census_id of 65 bytes passed over, machine-id files in order",
       {{"census-id", std::string(65, 'a')}, {"machine-id.d", "uninitialized\n"}, {"machine-id", "0000000000000000\n"},
        {"dbus", std::string(kDellID) + "\n"}},
       std::nullopt,
       "MyHost",
       kDellUUID},
      {".census_id holding a brace passed over, 7 bytes too",
       {{"census-id", "{abcdefgh}"}, {"user-census", "1234567"}, {"machine-id.d", "  4C4C4544003957108052B4C04F4E4D32\n"}},
       std::nullopt,
       "MyHost",
       kDellUUID},
      {"/etc/machine-id before the D-Bus copy",
       {{"machine-id", kDellID}, {"dbus", "other-id"}},
       std::nullopt,
       "MyHost",
       kDellUUID},
      {"no usable source: the host name", {{"machine-id", ""}}, std::nullopt, "MyHost", kMyHostUUID},
      {"host name in another letter case", {}, std::nullopt, "myhost", kMyHostUUID},
      {"empty host name", {}, std::nullopt, "", kUnknownHostUUID},
  };
  for (const Case& c : cases) {
    // Every known source is removed first, so only the files listed by the case exist when
    // GetMachineUUID runs.
    for (const auto& [name, path] : paths) fs::remove(path);
    for (const auto& [name, content] : c.files) {
      const std::string& path = paths.at(name);
      if (path.starts_with("/etc") || path.starts_with("/var")) {
        testsupport::ReplaceFile(path, content);
      } else {
        testsupport::WriteFile(path, content);
      }
    }
    // Passing the size lets an empty host name be set, which drives the "unknown-host" fallback.
    ASSERT_EQ(::sethostname(c.host.data(), c.host.size()), 0);
    // Scoped to one iteration, so each case starts with the variable set to its own value or
    // unset.
    ScopedEnv env("DIZEZUD_MACHINE_ID_PATH", c.envValue);
    // The case name is printed with a failure because the table holds many similar cases.
    EXPECT_EQ(GetMachineUUID(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velmoras::community

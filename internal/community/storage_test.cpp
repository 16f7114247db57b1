#include "internal/community/storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"

namespace velmoras::community {
namespace {

namespace fs = std::filesystem;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

// printf %s user@example.com | sha256sum (and likewise a@b.io, x@y.io below)
constexpr const char* kUserID = "b4c9a289323b21a01c3e940f150eb9b8c542587f1abfd8f0e1cc1ffc5e475514";

// The user's configuration directory in a fresh temporary directory.
class UserConfig {
 public:
  std::string Dir() const { return home / "velmoras-dizezud"; }
  std::string File(const std::string& name) const { return Dir() + "/" + name; }

  TempDir home;

 private:
  ScopedEnv xdg_{"XDG_CONFIG_HOME", home.Path()};
  ScopedEnv sudo_{"SUDO_USER", std::nullopt};
  ScopedEnv pkexec_{"PKEXEC_UID", std::nullopt};
};

void ExpectRecord(const CommunityData& got, const CommunityData& want, const std::string& what) {
  EXPECT_EQ(got.AuthorID, want.AuthorID) << what;
  EXPECT_EQ(got.Email, want.Email) << what;
  EXPECT_EQ(got.Enabled, want.Enabled) << what;
  EXPECT_EQ(got.ArtisanToken, "") << what;
}

TEST(ConfigPaths, BelowTheUserConfigurationDirectory) {
  UserConfig cfg;
  EXPECT_EQ(getDizezudConfigDir(), cfg.home.Path() + "/velmoras-dizezud");
  EXPECT_EQ(getDizezudConfigPath(), cfg.home.Path() + "/velmoras-dizezud/community.json");
}

// The five settings files in a private mount namespace (/etc overlaid).
TEST(LoadCommunityData, FirstUsableFileWins) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  ASSERT_TRUE(testsupport::OverlayDir("/etc"));
  fs::create_directories("/etc/velmoras-dizezud.d");
  UserConfig cfg;
  fs::create_directories(cfg.Dir());
  const std::map<std::string, std::string> paths = {
      {"json", cfg.File("community.json")},
      {"yaml", cfg.File("community.yaml")},
      {"etc.json", "/etc/velmoras-dizezud.d/community.json"},
      {"etc.yaml", "/etc/velmoras-dizezud.d/community.yaml"},
      {"etc.yml", "/etc/velmoras-dizezud.d/community.yml"},
  };
  const std::string usableYAML = "community:\n  author_id: from-yaml\n  enabled: true\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    CommunityData want;
  } cases[] = {
      {"no file", {}, {}},
      {"flat JSON: author ID computed from the e-mail as read",
       {{"json", R"({"email":" User@Example.com ","enabled":true})"}, {"yaml", usableYAML}},
       {kUserID, " User@Example.com ", true}},
      {"empty community mapping is usable and stops the search",
       {{"json", R"({"community":{}})"}, {"yaml", usableYAML}},
       {}},
      {"neither community nor enabled: passed over",
       {{"json", R"({"author_id":"x","email":"a@b.io"})"}, {"yaml", usableYAML}},
       {"from-yaml", "", true}},
      {"enabled of the wrong type: passed over",
       {{"json", R"({"enabled":"yes","email":"a@b.io"})"}, {"yaml", usableYAML}},
       {"from-yaml", "", true}},
      {"quoted YAML true is a text: passed over",
       {{"yaml", "community:\n  enabled: 'true'\n"}, {"etc.json", R"({"enabled":false,"author_id":"etc"})"}},
       {"etc", "", false}},
      {"YAML true tagged as a text: passed over",
       {{"yaml", "community:\n  enabled: !!str true\n"}, {"etc.json", R"({"enabled":false,"author_id":"etc"})"}},
       {"etc", "", false}},
      {"member names in any letter case, unknown members and tokens ignored",
       {{"json", R"({"community":{"EMAIL":"a@b.io","Enabled":true,"artisan_token":"t","ArtisanToken":"t","x":[1]}})"}},
       {"0f3306f460edf2294d6c3acba4b0e24d19173d2f0a4a545ec55166767d5e83a4", "a@b.io", true}},
      {"id member stands in for a missing author ID",
       {{"json", R"({"community":{"id":"  legacy-id ","email":"a@b.io","enabled":true}})"}},
       {"legacy-id", "a@b.io", true}},
      {"author ID read as is, before id and e-mail",
       {{"json", R"({"community":{"author_id":"Given","id":"other","email":"a@b.io","enabled":false}})"}},
       {"Given", "a@b.io", false}},
      {"null community with a top-level enabled is a flat file",
       {{"json", R"({"community":null,"enabled":true,"email":"user@example.com"})"}},
       {kUserID, "user@example.com", true}},
      {"YAML key without a value counts as null",
       {{"yaml", "community:\nother: 1\n"}, {"etc.yml", usableYAML}},
       {"from-yaml", "", true}},
      {"flat YAML is read too",
       {{"etc.yaml", "enabled: true\nemail: x@y.io\n"}},
       {"b9984cf42185089cfcf19a4793d9e25ceb7422da9501cfe40add69aa887614cc", "x@y.io", true}},
      {"garbage, a list and an unreadable file fall through to /etc in order",
       {{"json", "{not json: ["}, {"yaml", "- a\n- b\n"}, {"etc.json", "\x01\x02"}, {"etc.yaml", "community: 5\n"},
        {"etc.yml", "community:\n    email: x@y.io\n    enabled: false\n"}},
       {"b9984cf42185089cfcf19a4793d9e25ceb7422da9501cfe40add69aa887614cc", "x@y.io", false}},
  };
  for (const Case& c : cases) {
    for (const auto& [key, path] : paths) fs::remove(path);
    for (const auto& [key, content] : c.files) {
      const std::string& path = paths.at(key);
      if (path.starts_with("/etc")) {
        testsupport::ReplaceFile(path, content);
      } else {
        WriteFile(path, content);
      }
    }
    ExpectRecord(LoadCommunityData(), c.want, c.name);
  }
}

TEST(SaveCommunityData, WritesBothFilesKeepsOtherKeysAndNeverTheToken) {
  UserConfig cfg;
  fs::create_directories(cfg.Dir());
  WriteFile(cfg.File("community.yaml"),
            "# a comment\nzeta: 1\nalpha:\n  q: \"123\"\n  list: [1, 2]\ncommunity:\n  email: old@example.com\n");

  ASSERT_FALSE(SaveCommunityData({"", "  User@EXAMPLE.com ", true, "secret-token-1"}));

  const std::string json = ReadFile(cfg.File("community.json"));
  EXPECT_EQ(json, "{\n  \"author_id\": \"" + std::string(kUserID) +
                      "\",\n  \"email\": \"user@example.com\",\n  \"enabled\": true\n}");
  const std::string yaml = ReadFile(cfg.File("community.yaml"));
  // yaml-cpp pads the value of a short nested key up to the indentation.
  EXPECT_EQ(yaml, "alpha:\n    q:  \"123\"\n    list: [1, 2]\ncommunity:\n    author_id: \"" + std::string(kUserID) +
                      "\"\n    email: \"user@example.com\"\n    enabled: true\nzeta: 1\n");
  for (const auto& name : {"community.json", "community.yaml"}) {
    EXPECT_EQ(ReadFile(cfg.File(name)).find("secret-token-1"), std::string::npos) << name;
    struct stat st;
    ASSERT_EQ(::stat(cfg.File(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }
  EXPECT_FALSE(Exists(cfg.File("community.yaml.bak")));

  // What was saved loads back; removal writes enabled false and no empty keys.
  ExpectRecord(LoadCommunityData(), {kUserID, "user@example.com", true}, "after save");
  ASSERT_FALSE(SaveCommunityData({" kept-id ", "", false, "tok"}));
  EXPECT_EQ(ReadFile(cfg.File("community.json")), "{\n  \"author_id\": \"kept-id\",\n  \"enabled\": false\n}");
  EXPECT_EQ(ReadFile(cfg.File("community.yaml")),
            "alpha:\n    q:  \"123\"\n    list: [1, 2]\ncommunity:\n    author_id: \"kept-id\"\n    enabled: false\nzeta: 1\n");
}

TEST(SaveCommunityData, CreatesTheDirectoryAndKeepsANonMappingYAMLAsBackup) {
  UserConfig cfg;
  ASSERT_FALSE(SaveCommunityData({"", "a@b.io", true, ""}));  // directory made on the way
  EXPECT_TRUE(Exists(cfg.File("community.json")));

  const std::string old = "- just\n- a list\n";
  WriteFile(cfg.File("community.yaml"), old);
  ASSERT_FALSE(SaveCommunityData({"", "a@b.io", true, ""}));
  EXPECT_EQ(ReadFile(cfg.File("community.yaml.bak")), old);
  const std::string yaml = ReadFile(cfg.File("community.yaml"));
  EXPECT_TRUE(yaml.starts_with("community:\n    author_id: ")) << yaml;
  EXPECT_EQ(yaml.find("just"), std::string::npos) << yaml;
}

TEST(SaveCommunityData, ReportsTheDirectoryError) {
  TempDir home;
  WriteFile(home / "file", "");
  ScopedEnv xdg("XDG_CONFIG_HOME", home / "file");
  ScopedEnv sudo("SUDO_USER", std::nullopt);
  auto err = SaveCommunityData({"", "a@b.io", true, ""});
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message().find("velmoras-dizezud"), std::string::npos) << err->Message();
}

// As root the configuration directory is the user's: links planted there are
// replaced or refused, never written through.
TEST(SaveCommunityData, AsRootNoPlantedLinkIsFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir outside;
  const std::string victim = outside / "victim.json";
  const std::string victimYAML = outside / "victim.yaml";
  WriteFile(victim, "precious");
  WriteFile(victimYAML, "precious: yes\n");

  {
    UserConfig cfg;
    fs::create_directories(cfg.Dir());
    fs::create_symlink(victim, cfg.File("community.json"));
    fs::create_symlink(victimYAML, cfg.File("community.yaml"));
    ASSERT_FALSE(SaveCommunityData({"", "a@b.io", true, ""}));
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(ReadFile(victimYAML), "precious: yes\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cfg.File("community.json"))));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cfg.File("community.yaml"))));
    EXPECT_EQ(ReadFile(cfg.File("community.yaml")).find("precious"), std::string::npos);
  }
  {
    // The tool's directory itself a link from the user's directory to root's.
    UserConfig cfg;
    const std::string rootDir = outside / "root-dir";
    fs::create_directories(rootDir);
    ASSERT_EQ(::chown(cfg.home.Path().c_str(), 4242, 4242), 0);
    fs::create_symlink(rootDir, cfg.Dir());
    EXPECT_TRUE(SaveCommunityData({"", "a@b.io", true, ""}));
    EXPECT_TRUE(fs::is_empty(rootDir));
  }
}

}  // namespace
}  // namespace velmoras::community

#include "internal/community/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>

#include "internal/community/user_file.hpp"
#include "internal/platform/process.hpp"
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

unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(SaveCommunityData, CreatesTheDirectoryAndKeepsANonMappingYAMLAsBackup) {
  UserConfig cfg;
  ASSERT_FALSE(SaveCommunityData({"", "a@b.io", true, ""}));  // directory made on the way
  EXPECT_TRUE(Exists(cfg.File("community.json")));

  const std::string old = "- just\n- a list\n";
  WriteFile(cfg.File("community.yaml"), old, 0600);
  ASSERT_FALSE(SaveCommunityData({"", "a@b.io", true, ""}));
  EXPECT_EQ(ReadFile(cfg.File("community.yaml.bak")), old);
  EXPECT_EQ(modeOf(cfg.File("community.yaml.bak")), 0600u);
  const std::string yaml = ReadFile(cfg.File("community.yaml"));
  EXPECT_TRUE(yaml.starts_with("community:\n    author_id: ")) << yaml;
  EXPECT_EQ(yaml.find("just"), std::string::npos) << yaml;
  EXPECT_EQ(modeOf(cfg.File("community.yaml")), 0600u);
}

// A user who keeps the files private keeps them private; only a file that is
// created gets 0644.
TEST(SaveCommunityData, RewrittenFilesKeepTheirMode) {
  UserConfig cfg;
  fs::create_directories(cfg.Dir());
  WriteFile(cfg.File("community.json"), R"({"enabled":false})", 0600);
  WriteFile(cfg.File("community.yaml"), "other: 1\n", 0640);
  ASSERT_EQ(::chmod(cfg.File("community.json").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(cfg.File("community.yaml").c_str(), 0640), 0);
  ASSERT_FALSE(SaveCommunityData({"", "a@b.io", true, ""}));
  EXPECT_EQ(modeOf(cfg.File("community.json")), 0600u);
  EXPECT_EQ(modeOf(cfg.File("community.yaml")), 0640u);
  EXPECT_NE(ReadFile(cfg.File("community.yaml")).find("other: 1"), std::string::npos);

  // Set-id bits are not carried over to a rewritten file.
  ASSERT_EQ(::chmod(cfg.File("community.json").c_str(), 04755), 0);
  ASSERT_FALSE(SaveCommunityData({"", "a@b.io", false, ""}));
  EXPECT_EQ(modeOf(cfg.File("community.json")), 0755u);
}

// Files whose YAML stands for a tree past the bounds (aliases share nodes, so
// a few bytes can name an endless or enormous tree), or that pass the read
// limit, are passed over at start and kept aside, renamed, by the save after it.
// So is one that the save's own entry would take past the limit.
TEST(CommunityYAML, HostileFilesArePassedOverAndKeptAside) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  ASSERT_TRUE(testsupport::OverlayDir("/etc"));
  fs::remove_all("/etc/velmoras-dizezud.d");  // nothing to fall back on
  const std::string laughs = [] {
    std::string s = "a: &a [\"lol\"]\n";
    for (char c = 'b'; c <= 'j'; ++c) {
      s += std::string(1, c) + ": &" + c + " [";
      for (int i = 0; i < 9; ++i) s += std::string(i ? ", " : "") + "*" + static_cast<char>(c - 1);
      s += "]\n";
    }
    return s + "community: {enabled: true}\n";
  }();
  const std::string bomb = [] {
    // Four levels of eight aliases over a 1000-byte text: 4 MB written out.
    std::string s = "a: &a " + std::string(1000, 'x') + "\n";
    for (char c = 'b'; c <= 'e'; ++c) {
      s += std::string(1, c) + ": &" + c + " [";
      for (int i = 0; i < 8; ++i) s += std::string(i ? ", " : "") + "*" + static_cast<char>(c - 1);
      s += "]\n";
    }
    return s + "community: {enabled: true}\n";
  }();
  const std::string mapping = "community:\n    enabled: true\n";
  struct Case {
    const char* name;
    std::string content;
    off_t sparseSize = 0;  // the file grown to this size with a hole
    bool keptAside = true;
  } cases[] = {
      {"self-referencing sequence", mapping + "x: &r [*r]\n"},
      {"self-referencing mapping", "a: &m {b: *m}\n" + mapping},
      {"self-referencing key", "? &k [*k]\n: 1\n" + mapping},
      {"billion laughs", laughs},
      {"alias bomb", bomb},
      {"nesting past the depth bound", mapping + "deep: " + std::string(100, '[') + std::string(100, ']') + "\n"},
      {"nesting the parser refuses", mapping + "deep: " + std::string(100000, '[') + "\n"},
      {"JSON nested past any bound", R"({"a":)" + std::string(300000, '[') + std::string(300000, ']') + "}"},
      {"one byte past the read limit", mapping + "#" + std::string(kUserFileLimit - mapping.size() - 1, 'x') + "\n"},
      {"sparse file of 1 GiB", mapping, 1 << 30},
      // 880 KB read; written out with its indent, past 1 MiB.
      {"a file the save would take past the read limit", [] {
         std::string s = "list:\n";
         for (int i = 0; i < 80000; ++i) s += "- xxxxxxxx\n";
         return s;
       }()},
      {"aliases within the bounds are kept", "base: &b {x: 1, y: [1, 2]}\nprod: *b\n" + mapping, 0, false},
  };
  for (const Case& c : cases) {
    UserConfig cfg;
    fs::create_directories(cfg.Dir());
    const std::string yamlPath = cfg.File("community.yaml");
    WriteFile(yamlPath, c.content, 0600);
    if (c.sparseSize) {
      ASSERT_EQ(::truncate(yamlPath.c_str(), c.sparseSize), 0) << c.name;
    }
    struct stat before;
    ASSERT_EQ(::stat(yamlPath.c_str(), &before), 0) << c.name;

    const CommunityData loaded = LoadCommunityData();
    if (c.keptAside) {
      ExpectRecord(loaded, {}, c.name);
    } else {
      ExpectRecord(loaded, {"", "", true}, c.name);
    }

    const CommunityData rec{"", "a@b.io", true, ""};
    const std::string want = "community:\n    author_id: \"" + ComputeAuthorID("a@b.io") +
                             "\"\n    email: \"a@b.io\"\n    enabled: true\n";
    for (int save = 1; save <= 2; ++save) {
      ASSERT_FALSE(SaveCommunityData(rec)) << c.name;
      const std::string yaml = ReadFile(yamlPath);
      EXPECT_EQ(modeOf(yamlPath), 0600u) << c.name;
      if (!c.keptAside) {
        EXPECT_FALSE(Exists(yamlPath + ".bak")) << c.name;
        EXPECT_TRUE(yaml.starts_with("base:")) << c.name << ": " << yaml.substr(0, 200);
        EXPECT_NE(yaml.find("prod:"), std::string::npos) << c.name;
        continue;
      }
      EXPECT_EQ(yaml, want) << c.name << " save " << save << ": " << yaml.size() << " bytes";
      // The original, untouched: the same file under the new name.
      struct stat bak;
      ASSERT_EQ(::stat((yamlPath + ".bak").c_str(), &bak), 0) << c.name << " save " << save;
      EXPECT_EQ(bak.st_ino, before.st_ino) << c.name;
      EXPECT_EQ(bak.st_size, before.st_size) << c.name;
      EXPECT_EQ(bak.st_mode & 07777, 0600u) << c.name;
    }
    // What the save wrote reads back.
    fs::remove(cfg.File("community.json"));
    ExpectRecord(LoadCommunityData(), {ComputeAuthorID("a@b.io"), "a@b.io", true}, c.name);
  }
}

// A FIFO planted at the settings files is passed over, as root and as the
// user alike, and never waited on. The save replaces community.json whole and
// leaves community.yaml, which it could not read, as it is.
TEST(CommunityYAML, AFIFOIsPassedOverNotWaitedOn) {
  for (std::optional<uid_t> uid : {std::optional<uid_t>(), std::optional<uid_t>(1000)}) {
    SCOPED_TRACE(uid ? "as a user" : "as root");
    platform::SetEffectiveUIDForTesting(uid);
    UserConfig cfg;
    fs::create_directories(cfg.Dir());
    for (const char* name : {"community.json", "community.yaml"}) {
      ASSERT_EQ(::mkfifo(cfg.File(name).c_str(), 0600), 0);
    }
    auto load = std::async(std::launch::async, [] { return LoadCommunityData(); });
    if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the load waits on the FIFO";
      // Opening the other end lets the reader go.
      for (const char* name : {"community.json", "community.yaml"}) {
        int w = ::open(cfg.File(name).c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
    }
    ExpectRecord(load.get(), {}, "load");
    ASSERT_FALSE(SaveCommunityData({"", "a@b.io", true, ""}));
    EXPECT_TRUE(fs::is_regular_file(cfg.File("community.json")));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(cfg.File("community.yaml"))));
    ExpectRecord(LoadCommunityData(), {ComputeAuthorID("a@b.io"), "a@b.io", true}, "after the save");
  }
  platform::SetEffectiveUIDForTesting(std::nullopt);
}

// Without root the files are the user's own: a link of theirs into another
// folder stays a link, and the file it leads to is what is updated (and kept
// aside, beside it, when it cannot be merged).
TEST(SaveCommunityData, AsTheUserTheirLinksAreWrittenThrough) {
  platform::SetEffectiveUIDForTesting(1000);
  UserConfig cfg;
  fs::create_directories(cfg.Dir());
  const std::string dotfiles = cfg.home / "dotfiles";
  fs::create_directories(dotfiles);
  WriteFile(dotfiles + "/community.json", R"({"enabled":false})", 0600);
  WriteFile(dotfiles + "/velmoras.yaml", "other: 1\n", 0640);
  fs::create_symlink("../dotfiles/community.json", cfg.File("community.json"));
  fs::create_symlink(dotfiles + "/velmoras.yaml", cfg.File("community.yaml"));

  ASSERT_FALSE(SaveCommunityData({"", "a@b.io", true, ""}));
  EXPECT_EQ(fs::read_symlink(cfg.File("community.json")), "../dotfiles/community.json");
  EXPECT_EQ(fs::read_symlink(cfg.File("community.yaml")), dotfiles + "/velmoras.yaml");
  EXPECT_NE(ReadFile(dotfiles + "/community.json").find("\"a@b.io\""), std::string::npos);
  EXPECT_EQ(modeOf(dotfiles + "/community.json"), 0600u);
  const std::string yaml = ReadFile(dotfiles + "/velmoras.yaml");
  EXPECT_NE(yaml.find("other: 1"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("a@b.io"), std::string::npos) << yaml;
  EXPECT_EQ(modeOf(dotfiles + "/velmoras.yaml"), 0640u);
  ExpectRecord(LoadCommunityData(), {ComputeAuthorID("a@b.io"), "a@b.io", true}, "after the save");

  const std::string list = "- a list\n";
  WriteFile(dotfiles + "/velmoras.yaml", list, 0640);
  ASSERT_FALSE(SaveCommunityData({"", "a@b.io", true, ""}));
  EXPECT_EQ(fs::read_symlink(cfg.File("community.yaml")), dotfiles + "/velmoras.yaml");
  EXPECT_EQ(ReadFile(dotfiles + "/velmoras.yaml.bak"), list);
  EXPECT_TRUE(ReadFile(dotfiles + "/velmoras.yaml").starts_with("community:\n"));
  platform::SetEffectiveUIDForTesting(std::nullopt);
}

// A file that a save could not write back as it was read is kept aside whole,
// and the new file holds only the community entry: a second document (a save
// keeps one), and a key yaml-cpp does not read as written (an empty explicit
// key, read as a mapping, which other readers refuse as a key).
TEST(CommunityYAML, WhatWouldNotReadBackIsKeptAside) {
  const std::string want = "community:\n    author_id: \"" + ComputeAuthorID("a@b.io") +
                           "\"\n    email: \"a@b.io\"\n    enabled: true\n";
  struct Case {
    const char* name;
    std::string content;
    bool keptAside;
  } cases[] = {
      {"a second document", "other: 1\n---\nsecond: 2\n", true},
      {"a null key", "? \n: 3\nother: 1\n", true},
      {"a null key written as ~", "~: 3\nother: 1\n", false},
      {"a document end marker", "other: 1\n...\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserConfig cfg;
    fs::create_directories(cfg.Dir());
    const std::string path = cfg.File("community.yaml");
    WriteFile(path, c.content);
    ASSERT_FALSE(SaveCommunityData({"", "a@b.io", true, ""}));
    const std::string yaml = ReadFile(path);
    if (c.keptAside) {
      EXPECT_EQ(ReadFile(path + ".bak"), c.content);
      EXPECT_EQ(yaml, want);
    } else {
      EXPECT_FALSE(Exists(path + ".bak"));
      EXPECT_NE(yaml.find("other: 1"), std::string::npos) << yaml;
      EXPECT_NE(yaml.find(want.substr(want.find("    email"))), std::string::npos) << yaml;
    }
  }
}

// A link whose ".." follows the linked configuration folder, into a folder not
// made yet: as root it is not read; as the user it leads where the kernel
// resolves it. Either way the file that ".." names as text is never written.
TEST(SaveCommunityData, ALinkIntoAFolderNotMadeYetNeverWritesWhatItsTextNames) {
  const std::string stray = "other: 1\n---\nsecond: 2\n";
  for (std::optional<uid_t> uid : {std::optional<uid_t>(), std::optional<uid_t>(1000)}) {
    SCOPED_TRACE(uid ? "as a user" : "as root");
    platform::SetEffectiveUIDForTesting(uid);
    UserConfig cfg;
    const std::string real = cfg.home / "dotfiles3/cfg/velmoras-dizezud";
    fs::create_directories(real);
    fs::create_symlink("dotfiles3/cfg/velmoras-dizezud", cfg.Dir());
    fs::create_symlink("../private/community.yaml", cfg.File("community.yaml"));
    fs::create_directories(cfg.home / "private");
    WriteFile(cfg.home / "private/community.yaml", stray);

    ASSERT_FALSE(SaveCommunityData({"", "a@b.io", true, ""}));
    EXPECT_EQ(ReadFile(cfg.home / "private/community.yaml"), stray);
    EXPECT_FALSE(Exists(cfg.home / "private/community.yaml.bak"));
    EXPECT_EQ(fs::read_symlink(cfg.File("community.yaml")), "../private/community.yaml");
    EXPECT_NE(ReadFile(real + "/community.json").find("\"a@b.io\""), std::string::npos);
  }
  platform::SetEffectiveUIDForTesting(std::nullopt);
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
// never written through. community.json, written whole, replaces its link;
// community.yaml, which was not read, is left as it is.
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
    EXPECT_EQ(fs::read_symlink(cfg.File("community.yaml")), victimYAML);
    EXPECT_FALSE(Exists(cfg.File("community.yaml.bak")));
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

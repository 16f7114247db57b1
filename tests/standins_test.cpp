// What the stand-ins of standins/ promise beyond the tool contract: their
// knobs, their refusals, and that they stay inside the places they are given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <set>

#include "internal/platform/process.hpp"
#include "tests/support/support.hpp"

namespace velmoras {
namespace {

namespace fs = std::filesystem;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string StandIns() { return testsupport::SourceDir() + "/standins"; }

// exit is "" for status 0, "exit status N" otherwise, or the launch error's message when the
// script could not start.
struct Ran {
  std::string out, err;
  std::string exit;  // "" for status 0, else "exit status N"
};

// Runs a stand-in with the test's environment minus anything that steers it,
// plus `env`.
Ran RunStandIn(const std::string& tool, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
  // Steering variables from the test's own environment are dropped so the caller's shell cannot
  // change an outcome; cases that want one pass it in env, appended after.
  std::vector<std::string> vars;
  for (const auto& v : platform::Environ()) {
    if (v.starts_with("STANDIN_") || v.starts_with("DIZEZUD_LUKS_PASSPHRASE=") || v.starts_with("SUDO_USER=") ||
        v.starts_with("PKEXEC_UID=")) {
      continue;
    }
    vars.push_back(v);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  auto r = platform::RunCollect({.path = StandIns() + "/" + tool,
                                 .args = args,
                                 .env = vars,
                                 .out = platform::Stdio::Pipe,
                                 .err = platform::Stdio::Pipe});
  if (!r) return {.exit = r.error().Message()};
  return {r->out, r->err, r->exit ? r->exit->Message() : ""};
}

// Sorted file names; the error_code form makes a missing directory an empty list instead of an
// exception, which the refusal tests rely on.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Removes what matches \x1b\[[0-?]*[ -/]*[@-~], the colour sequences.
std::string StripANSI(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3f) ++j;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
      // Without a final byte the sequence is kept: ESC is copied as text and scanning resumes just
      // after it.
      if (j < s.size() && s[j] >= 0x40 && s[j] <= 0x7e) {
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// PREFIX-YYYYMMDD-HHMMSS SUFFIX.iso
bool IsImageName(const std::string& name, const std::string& prefix, const std::string& suffix = "") {
  const std::string tail = suffix + ".iso";
  if (!name.starts_with(prefix + "-") || !name.ends_with(tail)) return false;
  const std::string stamp = name.substr(prefix.size() + 1, name.size() - prefix.size() - 1 - tail.size());
  // Eight digits, a dash, six digits; a longer prefix such as velmoras-live-clone makes the stamp
  // too long, so one prefix never accepts another's names.
  if (stamp.size() != 15 || stamp[8] != '-') return false;
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(stamp[i]))) return false;
  }
  return true;
}

// A CR not followed by LF, as a redrawn progress line uses; a CR in the last position is not
// counted.
bool HasLoneCR(const std::string& s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '\r' && s[i + 1] != '\n') return true;
  }
  return false;
}

// Runs `script` as root in a private mount namespace; $1, $2, ... are `args`.
platform::Result<platform::Output> RunIsolated(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::RunCollect({.path = "/usr/bin/unshare",
                               .args = argv,
                               .out = platform::Stdio::Pipe,
                               .err = platform::Stdio::Stdout});
}

TEST(DizezudStandInTest, RemasterWritesOneNewImageInsideTheGivenDirectory) {
  struct Case {
    std::vector<std::string> flag;
    std::vector<std::string> env;
    std::string prefix;
  } cases[] = {
      {{}, {}, "velmoras-live"},
      {{"--clone"}, {}, "velmoras-live-clone"},
      {{"--crypted"}, {"DIZEZUD_LUKS_PASSPHRASE=s3cret pass"}, "velmoras-live-crypted"},
  };
  // Only with xorriso on PATH is the image a real one whose bytes at offset 32769 are checked;
  // otherwise only its name is.
  const bool realISO = platform::LookPath("xorriso").has_value();
  for (const auto& c : cases) {
    const std::string what = c.flag.empty() ? "standard" : c.flag[0];
    TempDir parent;
    // The directory does not exist beforehand, so each case shows the script creating it.
    const std::string dir = parent / "build";  // missing: the stand-in creates it
    std::vector<std::string> args = {"remaster"};
    args.insert(args.end(), c.flag.begin(), c.flag.end());
    args.insert(args.end(), {"--path", dir});
    Ran r = RunStandIn("dizezud", args, c.env);
    ASSERT_EQ(r.exit, "") << what << "\n" << r.err;

    // Nothing but build appears in the parent: the run writes no stray files beside its directory.
    EXPECT_EQ(Entries(parent.Path()), std::vector<std::string>{"build"}) << what;
    auto names = Entries(dir);
    ASSERT_EQ(names.size(), 1u) << what;
    EXPECT_TRUE(IsImageName(names[0], c.prefix)) << names[0];
    if (realISO) {
      EXPECT_EQ(ReadFile(dir + "/" + names[0]).substr(32769, 5), "CD001") << what;
    }

    // A believable run: colours, a progress line redrawn with lone CRs, CR LF
    // lines, and text on both streams; never the passphrase.
    EXPECT_NE(r.out.find("\x1b["), std::string::npos) << what;
    EXPECT_TRUE(HasLoneCR(r.out)) << what;
    EXPECT_NE(r.out.find("\r\n"), std::string::npos) << what;
    EXPECT_NE(r.err, "") << what;
    // The passphrase from the environment must appear in neither stream.
    EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << what;
  }
}

// Every second from one before now to sixty after gets an existing image name, 62 in all, so the
// timestamp the run picks is taken and it must add a -2 suffix instead of overwriting.
TEST(DizezudStandInTest, NeverReplacesAnExistingImage) {
  TempDir dir;
  // Every name the run could choose in the next minute is taken already.
  std::set<std::string> taken;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 1; t <= now + 60; ++t) {
    char stamp[32];
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string name = std::string("velmoras-live-") + stamp + ".iso";
    WriteFile(dir / name, "keep");
    taken.insert(name);
  }
  Ran r = RunStandIn("dizezud", {"remaster", "--path", dir.Path()});
  ASSERT_EQ(r.exit, "") << r.err;
  std::vector<std::string> added;
  for (const auto& name : Entries(dir.Path())) {
    // Existing images must still hold "keep"; anything else counts as added.
    if (taken.count(name)) {
      EXPECT_EQ(ReadFile(dir / name), "keep") << name;
    } else {
      added.push_back(name);
    }
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(IsImageName(added[0], "velmoras-live", "-2")) << added[0];
}

// Usage errors end with status 2, refusals at run time with 1; each must say something on standard
// error and leave dir empty, which is why build sits inside it.
TEST(DizezudStandInTest, RefusesWhatItIsNotGiven) {
  TempDir dir;
  const std::string build = dir / "build";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string exit;
  } cases[] = {
      {{}, {}, "exit status 2"},
      {{"remaster"}, {}, "exit status 2"},
      {{"remaster", build}, {}, "exit status 2"},
      {{"remaster", "--path"}, {}, "exit status 2"},
      {{"remaster", "--path", ""}, {}, "exit status 2"},
      {{"remaster", "--path", build, "--clone"}, {}, "exit status 2"},
      {{"remaster", "--clone", "--crypted", "--path", build}, {}, "exit status 2"},
      {{"remaster", "--path", build, "extra"}, {}, "exit status 2"},
      {{"version", "now"}, {}, "exit status 2"},
      {{"kill", "all"}, {}, "exit status 2"},
      {{"tools"}, {}, "exit status 2"},
      {{"tools", "grub40"}, {}, "exit status 2"},
      {{"tools", "clean", "now"}, {}, "exit status 2"},
      // An encrypted clone needs its passphrase, and never an empty one.
      {{"remaster", "--crypted", "--path", build}, {}, "exit status 1"},
      {{"remaster", "--crypted", "--path", build}, {"DIZEZUD_LUKS_PASSPHRASE="}, "exit status 1"},
      // A directory whose parent is missing is not created.
      {{"remaster", "--path", dir / "missing/build"}, {}, "exit status 1"},
  };
  for (const auto& c : cases) {
    const std::string line = testing::PrintToString(c.args);
    Ran r = RunStandIn("dizezud", c.args, c.env);
    EXPECT_EQ(r.exit, c.exit) << line;
    EXPECT_NE(r.err, "") << line;
    EXPECT_TRUE(Entries(dir.Path()).empty()) << line;
  }
  // Without the passphrase the message must name the variable to set.
  Ran crypted = RunStandIn("dizezud", {"remaster", "--crypted", "--path", build});
  EXPECT_NE(crypted.err.find("DIZEZUD_LUKS_PASSPHRASE"), std::string::npos) << crypted.err;
}

// STANDIN_EXIT ends with its status without writing, even when it is 0; STANDIN_QUIET silences
// both streams yet still writes an image; STANDIN_DELAY only slows the run.
TEST(StandInKnobsTest, Table) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string tool;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string exit;
    bool writes;  // the run leaves something in dir
  } cases[] = {
      {"exit status, changing nothing", "dizezud", {"remaster", "--path", dir / "a"}, {"STANDIN_EXIT=3"}, "exit status 3", false},
      {"exit 0 without an image", "dizezud", {"remaster", "--path", dir / "b"}, {"STANDIN_EXIT=0"}, "", false},
      {"quiet still works", "dizezud", {"remaster", "--path", dir / "c"}, {"STANDIN_QUIET=1"}, "", true},
      {"slow", "dizezud", {"version"}, {"STANDIN_DELAY=0.01"}, "", false},
      {"pull that fails", "kettrin", {"cook", "--pull"}, {"HOME=" + dir.Path(), "STANDIN_EXIT=4"}, "exit status 4", false},
  };
  for (const auto& c : cases) {
    Ran r = RunStandIn(c.tool, c.args, c.env);
    EXPECT_EQ(r.exit, c.exit) << c.name << "\n" << r.err;
    // dir holds the output of every case, so the writes flag is checked on the whole directory.
    EXPECT_EQ(!Entries(dir.Path()).empty(), c.writes) << c.name;
    if (c.name.starts_with("quiet")) {
      EXPECT_EQ(r.out + r.err, "") << c.name;
    } else {
      EXPECT_NE(r.out, "") << c.name;
    }
    // Only the quiet case creates c; removing it after each case keeps dir empty for the cases
    // that follow.
    fs::remove_all(dir.Path() + "/c");
  }

  // A forced exit status does not stop the version line from being printed.
  Ran v = RunStandIn("dizezud", {"version"}, {"STANDIN_EXIT=1"});
  EXPECT_EQ(v.exit, "exit status 1");
  EXPECT_EQ(v.out, "dizezud 0.9.0 (stand-in)\n");

  Ran big = RunStandIn("dizezud", {"version"}, {"STANDIN_BIG_LINE_MIB=3"});
  EXPECT_EQ(big.exit, "");
  // 3 << 20 is 3145728 x characters on one line before the version line.
  EXPECT_EQ(big.out, std::string(3 << 20, 'x') + "\ndizezud 0.9.0 (stand-in)\n");
}

TEST(DizezudStandInTest, GrubEntryForTheGivenImage) {
  TempDir dir;
  // A space and an apostrophe in the name exercise the quoting of the path into GRUB.
  const std::string iso = dir / "it's live.iso";
  WriteFile(iso, "image");
  Ran r = RunStandIn("dizezud", {"tools", "grub40", iso});
  ASSERT_EQ(r.exit, "") << r.err;
  // The start marker comes wrapped in colour codes, so consumers must strip them before matching.
  EXPECT_NE(r.out.find("\x1b[1;32m# >>> velmoras-narvels start: it's live.iso <<<\x1b[0m\n"), std::string::npos)
      << r.out;
  const std::string plain = StripANSI(r.out);
  const std::string start = "# >>> velmoras-narvels start: it's live.iso <<<\n";
  const std::string end = "# >>> velmoras-narvels end: it's live.iso <<<\n";
  const size_t at = plain.find(start);
  const size_t endAt = plain.find(end);
  ASSERT_NE(at, std::string::npos) << plain;
  ASSERT_NE(endAt, std::string::npos) << plain;
  // Text surrounds the block on both sides, so the block must be cut out of the output, not taken
  // whole.
  EXPECT_GT(at, 0u) << "text before the block";
  EXPECT_LT(endAt + end.size(), plain.size()) << "text after the block";
  const std::string body = plain.substr(at + start.size(), endAt - at - start.size());
  // The path reaches GRUB in single quotes, its own quote escaped.
  EXPECT_NE(body.find("set isofile='" + dir.Path() + "/it'\\''s live.iso'\n"), std::string::npos) << body;
  // The entry uses the variable, quoted, rather than the path itself.
  EXPECT_NE(body.find("loopback loop \"$isofile\""), std::string::npos) << body;
  EXPECT_NE(body.find("menuentry "), std::string::npos) << body;

  struct Bad {
    std::string path;
  } bad[] = {{dir / "missing.iso"}, {dir.Path()}, {dir / "a\nb.iso"}};
  for (const auto& b : bad) {
    Ran f = RunStandIn("dizezud", {"tools", "grub40", b.path});
    EXPECT_EQ(f.exit, "exit status 1") << b.path;
    EXPECT_EQ(StripANSI(f.out).find(">>> velmoras-narvels"), std::string::npos) << b.path;
  }
}

TEST(DizezudStandInTest, KillDeletesOnlyTheImagesOfTheBuildDirectory) {
  if (!testsupport::CanUnshareMounts()) GTEST_SKIP() << "needs private mount namespaces";
  TempDir outside;
  WriteFile(outside / "target.iso", "outside");
  // Inside the namespace a fresh tmpfs sits at or under /home: the script fills /home/dizezud with
  // .iso files in several forms, a text file, a directory named like an image and a symlink to an
  // image outside, then runs kill.
  const std::string script = R"(
    set -e
    if [ -d /home/dizezud ]; then mount -t tmpfs t /home/dizezud; else mount -t tmpfs t /home; mkdir /home/dizezud; fi
    cd /home/dizezud
    echo a > a.iso; echo b > B.ISO; echo c > .hidden.iso; echo n > notes.txt; mkdir dir.iso
    ln -s "$2" link.iso
    "$1" kill >/dev/null 2>&1
    ls -A
  )";
  auto r = RunIsolated(script, {StandIns() + "/dizezud", outside / "target.iso"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->exit.has_value()) << r->out;
  // Only the directory and the text file remain: the upper-case, hidden and symlinked images go
  // too.
  EXPECT_EQ(r->out, "dir.iso\nnotes.txt\n");
  // Removing the symlink left its target outside untouched.
  EXPECT_EQ(ReadFile(outside / "target.iso"), "outside");
}

TEST(KettrinStandInTest, PullCopiesTheSampleCollection) {
  TempDir home;
  for (int round = 0; round < 2; ++round) {  // a second pull over a filled root works too
    Ran r = RunStandIn("kettrin", {"cook", "--pull"}, {"HOME=" + home.Path()});
    ASSERT_EQ(r.exit, "") << r.err;
  }
  EXPECT_EQ(Entries(home.Path()), std::vector<std::string>{".kettrin"});
  EXPECT_EQ(Entries(home / ".kettrin"), std::vector<std::string>{"recipes"});

  const fs::path samples = StandIns() + "/recipes";
  const fs::path pulled = home / ".kettrin/recipes";
  std::set<std::string> sampleFiles, pulledFiles;
  for (const auto& e : fs::recursive_directory_iterator(samples)) {
    if (e.is_regular_file()) sampleFiles.insert(fs::relative(e.path(), samples).string());
  }
  for (const auto& e : fs::recursive_directory_iterator(pulled)) {
    if (e.is_regular_file()) pulledFiles.insert(fs::relative(e.path(), pulled).string());
  }
  // The pull copies every regular file of the samples, no more and no fewer, with identical
  // contents.
  EXPECT_EQ(pulledFiles, sampleFiles);
  for (const auto& f : sampleFiles) EXPECT_EQ(ReadFile(pulled / f), ReadFile(samples / f)) << f;

  // What the recipe browser is meant to be tried on.
  std::set<std::string> categories;
  int withProfiles = 0, withoutDescription = 0;
  std::vector<std::string> unreadable;
  for (const auto& f : sampleFiles) {
    // The first path component is the category: "de/xfce.yaml" counts under de.
    categories.insert(fs::path(f).begin()->string());
    try {
      YAML::Node doc = YAML::LoadFile(samples / f);
      // An ASSERT inside the loop ends the whole test at the first sample whose top level is not a
      // map.
      ASSERT_TRUE(doc.IsMap()) << f;
      if (doc["profiles"] && doc["profiles"].IsMap()) ++withProfiles;
      if (!doc["description"]) ++withoutDescription;
    } catch (const YAML::Exception&) {
      // A parse failure is recorded instead of failing the test; exactly one such file is
      // expected.
      unreadable.push_back(f);
    }
  }
  for (const char* c : {"base", "dm", "de", "costumes"}) EXPECT_TRUE(categories.count(c)) << c;
  EXPECT_GE(categories.size(), 6u);
  EXPECT_GE(withProfiles, 1);
  EXPECT_GE(withoutDescription, 1);
  EXPECT_EQ(unreadable, std::vector<std::string>{"tweaks/broken.yaml"});
}

TEST(KettrinStandInTest, CookTellsWhatItWouldDo) {
  const std::string recipe = StandIns() + "/recipes/de/xfce.yaml";
  // Both a real cook and a dry run succeed and report the recipe's Xfce content.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"cook", recipe},
                                               std::vector<std::string>{"cook", "--dry-run", recipe}}) {
    Ran r = RunStandIn("kettrin", args);
    EXPECT_EQ(r.exit, "") << r.err;
    EXPECT_NE(r.out.find("Xfce"), std::string::npos) << r.out;
  }
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string exit;
  } cases[] = {
      {{"cook", dir / "missing.yaml"}, "exit status 1"},
      {{"cook", "--dry-run", dir / "missing.yaml"}, "exit status 1"},
      {{"cook", dir.Path()}, "exit status 1"},
      {{}, "exit status 2"},
      {{"cook"}, "exit status 2"},
      {{"cook", "--dry-run"}, "exit status 2"},
      {{"cook", "--pull", recipe}, "exit status 2"},
      {{"cook", "--other"}, "exit status 2"},
      {{"bake", recipe}, "exit status 2"},
  };
  // HOME points at dir for every case, and dir must stay empty, so no refused command pulls
  // anything.
  for (const auto& c : cases) {
    Ran r = RunStandIn("kettrin", c.args, {"HOME=" + dir.Path()});
    EXPECT_EQ(r.exit, c.exit) << testing::PrintToString(c.args);
    EXPECT_NE(r.err, "") << testing::PrintToString(c.args);
  }
  EXPECT_TRUE(Entries(dir.Path()).empty());
}

// A passwd copy with alice at uid 4321 is bind-mounted over /etc/passwd; SUDO_USER=alice and
// PKEXEC_UID=4321 each send the pull to her home, never to HOME, while SUDO_USER=root counts as no
// other user.
TEST(KettrinStandInTest, PullAsRootFillsTheInvokingUsersHome) {
  if (!testsupport::CanUnshareMounts()) GTEST_SKIP() << "needs root and private mount namespaces";
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "alice").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "root").c_str(), 0755), 0);
  // The host's own entries are kept so root and the other accounts still resolve after the bind
  // mount.
  WriteFile(dir / "passwd", ReadFile("/etc/passwd") + "alice:x:4321:4321::" + (dir / "alice") + ":/bin/sh\n");
  const std::string script = R"(
    set -e
    mount --bind "$2/passwd" /etc/passwd
    env -u PKEXEC_UID SUDO_USER=alice HOME="$2/root" "$1" cook --pull >/dev/null
    [ -f "$2/alice/.kettrin/recipes/de/xfce.yaml" ] || { echo "SUDO_USER: not in alice's home"; exit 1; }
    rm -rf "$2/alice/.kettrin"
    env -u SUDO_USER PKEXEC_UID=4321 HOME="$2/root" "$1" cook --pull >/dev/null
    [ ! -e "$2/root/.kettrin" ] || { echo "pulled into HOME"; exit 1; }
    env -u SUDO_USER -u PKEXEC_UID SUDO_USER=root HOME="$2/root" "$1" cook --pull >/dev/null
  )";
  auto r = RunIsolated(script, {StandIns() + "/kettrin", dir.Path()});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->exit.has_value()) << r->out;
  EXPECT_TRUE(Exists(dir / "alice/.kettrin/recipes/de/xfce.yaml"));
  // SUDO_USER=root is no other user: the pull goes to HOME.
  EXPECT_TRUE(Exists(dir / "root/.kettrin/recipes/de/xfce.yaml"));
}

}  // namespace
}  // namespace velmoras

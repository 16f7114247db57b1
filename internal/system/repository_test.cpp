/*
 * Tests RepositoryCommand and runs its setup script under /bin/sh, each test in its own mount
 * namespace with private overlays of /etc and /usr/share, so the script edits throwaway copies of
 * system files. SetupScript puts fake curl, gpg and package tools first in PATH. Each fake logs
 * its arguments, and curl serves files from a local directory. Run collects output and exit
 * status, Calls drains the log, Leftovers counts work directories left behind, and snapshot
 * renders contents, modes and owners so whole states compare as strings. The tests cover each
 * family's add and rm, repeated runs, rejected keys, byte-exact restoration and interrupted edits.
 */
#include "internal/system/repository.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/process.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"

namespace velmoras::system {
namespace {

namespace fs = std::filesystem;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::ReplaceFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::WriteScript;

TEST(RepositoryCommandTest, InvalidActionsFailWithoutReadingOSRelease) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  // With os-release removed inside the overlay, any read of it fails. The invalid-action messages
  // below therefore prove the action is checked first, and the later add call shows the read error
  // once the action is valid.
  ASSERT_TRUE(testsupport::OverlayDir("/etc"));
  fs::remove("/etc/os-release");
  for (const auto& [action, want] : std::vector<std::pair<std::string, std::string>>{
           {"remove", "invalid repository action: \"remove\""},
           {"", "invalid repository action: \"\""},
           {"ADD", "invalid repository action: \"ADD\""},
           {"add\n", "invalid repository action: \"add\\n\""},
       }) {
    auto got = RepositoryCommand(action);
    ASSERT_FALSE(got.has_value()) << action;
    EXPECT_EQ(got.error().Message(), want);
  }
  auto unreadable = RepositoryCommand("add");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Message(), "open /etc/os-release: No such file or directory");

  // An ID with no known family fails for rm as well, before any command is built.
  ReplaceFile("/etc/os-release", "NAME=Gentoo\nID=gentoo\n");
  auto unsupported = RepositoryCommand("rm");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().Message(), "Package setup is not supported on distribution \"gentoo\"");

  // An os-release with ID rocky and this ID_LIKE yields family el9. The arguments show the order
  // the script relies on: velmoras-gui-setup as $0, the family as $1 and the action as $2.
  ReplaceFile("/etc/os-release", "ID=rocky\nID_LIKE=\"rhel centos fedora\"\n");
  auto command = RepositoryCommand("rm");
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->program, "/bin/sh");
  EXPECT_EQ(command->args,
            (std::vector<std::string>{"-c", repositorySetupScript(), "velmoras-gui-setup", "el9", "rm"}));
}

// A deployment value of the script: the text after "NAME=" on its line.
std::string scriptValue(const std::string& name) {
  const std::string& script = repositorySetupScript();
  size_t at = script.find("\n" + name + "=");
  // An absent name gives an empty string, which makes every comparison that uses it fail.
  if (at == std::string::npos) return "";
  // Skips the leading line feed, the name and the "=": for "key_id", found at index p, the value
  // starts at p + 6 + 2.
  at += name.size() + 2;
  std::string value = script.substr(at, script.find('\n', at) - at);
  // Drops one character at each end when the value opens with a double quote, as for
  // repo_display_name.
  if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// The setup script run as the tool-install action runs it, inside a mount
// namespace: /etc and /usr/share are private overlays, and curl, gpg and the
// package tools are stand-ins. Downloads are served from `server`; every
// stand-in logs its arguments.
class SetupScript {
 public:
  const std::string keyID = scriptValue("key_id");
  const std::string base = "https://" + scriptValue("repo_host") + "/repos";
  // Members are initialized in declaration order, so dir must come before bin, server and tmp,
  // whose initializers use it.
  TempDir dir;
  std::string bin = dir / "bin", server = dir / "server", tmp = dir / "tmp";

  explicit SetupScript(const std::string& osRelease) {
    // A constructor cannot use ASSERT, so a failed overlay throws; without the overlays the script
    // would write the host's real /etc and /usr/share.
    if (!testsupport::OverlayDir("/etc") || !testsupport::OverlayDir("/usr/share")) {
      throw std::runtime_error("cannot overlay /etc and /usr/share");
    }
    ReplaceFile("/etc/os-release", osRelease);
    // tmp becomes the script's TMPDIR, so mktemp -d creates the work directories here, where
    // Leftovers counts them and the fake gpg expects GNUPGHOME.
    fs::create_directories(tmp);
    fs::create_directories(server);
    // The fake curl exits 2 unless both --proto and --proto-redir are =https, so dropping the
    // HTTPS restriction fails every test. The URL part after /repos/ maps into server:
    // base/KEY.asc reads server/KEY.asc. A missing file gets curl's 404 status 22, and CURL_TERM=1
    // sends SIGTERM to the calling script instead of downloading.
    WriteScript(bin + "/curl", R"(echo "curl $*" >>"$CALLS"
out= url= proto= redir=
while [ $# -gt 0 ]; do
  case $1 in
    -o) out=$2; shift ;;
    --proto) proto=$2; shift ;;
    --proto-redir) redir=$2; shift ;;
    https://*) url=$1 ;;
  esac
  shift
done
if [ "$proto $redir" != "=https =https" ]; then echo "curl stand-in: HTTPS not enforced" >&2; exit 2; fi
if [ "${CURL_TERM-}" = 1 ]; then kill -TERM "$PPID"; exit 0; fi
file=$SERVER/${url#*/repos/}
if [ ! -f "$file" ]; then echo "curl: (22) The requested URL returned error: 404" >&2; exit 22; fi
cat "$file" >"$out"
)");
    // The colon listing of a fixture key file holding "pub FPR" and "sub FPR" lines.
    WriteScript(bin + "/gpg", R"(echo "gpg $*" >>"$CALLS"
case ${GNUPGHOME-} in
  "$TMPDIR"/*) ;;
  *) echo "gpg stand-in: no private GNUPGHOME" >&2; exit 2 ;;
esac
for last; do :; done
case " $* " in
  *" --show-keys "*)
    awk '$1 == "pub" || $1 == "sub" {print $1 ":-:255:22:" substr($2, 25) ":1700000000:::-:::scESC:"; print "fpr:::::::::" $2 ":"}' "$last" ;;
  *" --dearmor "*)
    while [ $# -gt 0 ]; do if [ "$1" = --output ]; then out=$2; fi; shift; done
    { echo dearmored; cat "$last"; } >"$out" ;;
  *) exit 2 ;;
esac
)");
    // Each package tool logs its name and arguments, plus DEBIAN_FRONTEND when it is set. It
    // prints one output line, or fails with status 7 when FAIL_TOOL names it.
    for (const char* tool : {"apt-get", "pacman-key", "pacman", "rpm", "dnf", "zypper", "apk"}) {
      WriteScript(bin + "/" + tool, R"(name=$(basename "$0")
echo "$name $*${DEBIAN_FRONTEND:+ [DEBIAN_FRONTEND=$DEBIAN_FRONTEND]}" >>"$CALLS"
if [ "${FAIL_TOOL-}" = "$name" ]; then echo "$name: failed" >&2; exit 7; fi
echo "$name output"
)");
    }
  }

  void Serve(const std::string& path, const std::string& content) { WriteFile(server + "/" + path, content); }
  // Removing a served file makes the fake curl answer as for a 404.
  void Unserve(const std::string& path) { fs::remove(server + "/" + path); }

  struct Outcome {
    std::string out, err, exit;  // exit: empty for status 0
  };
  // Runs the command of RepositoryCommand(action); `env` adds variables.
  Outcome Run(const std::string& action, const std::vector<std::string>& env = {}) {
    auto command = RepositoryCommand(action);
    if (!command) return {"", command.error().Message(), "no command"};
    // bin comes first so the fakes shadow the real tools, while sh, awk, mktemp and the rest still
    // resolve from /usr/bin and /bin.
    std::vector<std::string> vars = {"PATH=" + bin + ":/usr/bin:/bin", "TMPDIR=" + tmp, "CALLS=" + dir / "calls",
                                     "SERVER=" + server};
    vars.insert(vars.end(), env.begin(), env.end());
    auto run = platform::RunCollect({.path = command->program,
                                     .args = command->args,
                                     .env = vars,
                                     .out = platform::Stdio::Pipe,
                                     .err = platform::Stdio::Pipe});
    if (!run) return {"", run.error().Message(), "not started"};
    // exit stays empty only for status 0; otherwise it holds a message such as "exit status 7".
    return {run->out, run->err, run->exit ? run->exit->Message() : ""};
  }

  // The stand-ins' log since the last call.
  std::string Calls() {
    // The log is deleted after reading, so each call returns only what ran since the previous
    // call; tests also call it just to discard entries.
    std::string calls = Exists(dir / "calls") ? ReadFile(dir / "calls") : "";
    fs::remove(dir / "calls");
    return calls;
  }

  // The work directories left behind.
  size_t Leftovers() const { return static_cast<size_t>(std::distance(fs::directory_iterator(tmp), {})); }
};

// Contents, modes and owners of `paths` and of everything below those that
// are directories, to compare states.
std::string snapshot(const std::vector<std::string>& paths) {
  std::string s;
  for (const auto& p : paths) {
    struct stat st {};
    // A missing path is listed as absent, so creations and removals both change the string.
    if (::lstat(p.c_str(), &st) != 0) {
      s += p + ": absent\n";
      continue;
    }
    // Modes print in decimal: 0644 shows as 420 and 0640 as 416.
    s += p + ": " + std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid) + ":" +
         std::to_string(st.st_gid) + " ";
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> below;
      for (const auto& e : fs::directory_iterator(p)) below.push_back(e.path());
      // directory_iterator gives no fixed order, so without sorting, equal states could render
      // differently.
      std::sort(below.begin(), below.end());
      s += "directory\n" + snapshot(below);
    } else {
      s += ReadFile(p) + "\n";
    }
  }
  return s;
}

// Follows links through stat and ignores its result; a missing path reads as mode 0 because st
// starts zeroed.
int modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 07777);
}

constexpr const char* kOtherFingerprint = "0000111122223333444455556666777788889999";

// Keys that must not be trusted in place of the pinned one.
std::vector<std::pair<const char*, std::string>> wrongKeys(const std::string& keyID) {
  // Each case breaks a different rule of the script's check: a wrong primary fingerprint, the
  // pinned fingerprint only on a subkey, two primary keys where exactly one is allowed, and no key
  // at all, which yields an empty fingerprint.
  return {
      {"other key", std::string("pub ") + kOtherFingerprint + "\n"},
      {"pinned fingerprint only as a subkey", std::string("pub ") + kOtherFingerprint + "\nsub " + keyID + "\n"},
      {"a second key beside the pinned one", "pub " + keyID + "\npub " + kOtherFingerprint + "\n"},
      {"no key", "not a key\n"},
  };
}

TEST(RepositoryScriptTest, AptFamilies) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  SetupScript s("PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\n");
  const std::string keyring = "/usr/share/keyrings/velmoras-repos.gpg";
  const std::string sources = "/etc/apt/sources.list.d/velmoras-repos.sources";
  const std::string list = "/etc/apt/sources.list.d/velmoras-repos.list";
  const std::vector<std::string> files = {keyring, sources, list};
  // The subkey with another fingerprint must be accepted, because only the primary key's
  // fingerprint is compared.
  const std::string key = "pub " + s.keyID + "\nsub " + kOtherFingerprint + "\n";
  s.Serve("KEY.asc", key);
  // A .list file from an earlier setup must be removed by add, leaving only the .sources file.
  ReplaceFile(list, "deb https://old.example stable main\n");

  // Two rounds show that add can run again over its own result with the same files and calls.
  for (int round = 1; round <= 2; ++round) {
    auto r = s.Run("add");
    ASSERT_EQ(r.exit, "") << r.err;
    EXPECT_EQ(ReadFile(sources), "Types: deb\nURIs: " + s.base + "/deb\nSuites: stable\nComponents: main\nSigned-By: " +
                                     keyring + "\n");
    EXPECT_EQ(ReadFile(keyring), "dearmored\n" + key);
    EXPECT_EQ(modeOf(keyring), 0644);
    EXPECT_FALSE(Exists(list));
    EXPECT_TRUE(r.out.ends_with(
        "Native repository operation completed: add\napt-get output\napt-get output\n")) << r.out;
    const std::string calls = s.Calls();
    EXPECT_NE(calls.find("curl --fail --silent --show-error --location --proto =https --proto-redir =https " + s.base +
                         "/KEY.asc -o "),
              std::string::npos)
        << calls;
    EXPECT_TRUE(calls.ends_with("apt-get update\napt-get install --yes velmoras-narvels velmoras-kettrin "
                                "[DEBIAN_FRONTEND=noninteractive]\n"))
        << calls;
    EXPECT_EQ(s.Leftovers(), 0u);
  }
  // After both rounds only one of our files remains in sources.list.d, the .sources file.
  size_t ours = 0;
  for (const auto& e : fs::directory_iterator("/etc/apt/sources.list.d")) {
    ours += e.path().filename().string().starts_with("velmoras-");
  }
  EXPECT_EQ(ours, 1u);

  // A key that is not the pinned one, or none at all, changes nothing and
  // installs nothing.
  const std::string configured = snapshot(files);
  auto cases = wrongKeys(s.keyID);
  cases.push_back({"download fails", ""});
  for (const auto& [name, wrong] : cases) {
    // "download fails" is the only case name starting with 'd'; for it the key is unserved rather
    // than replaced.
    if (*name == 'd') {
      s.Unserve("KEY.asc");
    } else {
      s.Serve("KEY.asc", wrong);
    }
    auto r = s.Run("add");
    EXPECT_NE(r.exit, "") << name;
    // Each failure writes exactly one stderr line: curl's 404 line or the script's rejection
    // message.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << name << ": " << r.err;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(snapshot(files), configured) << name;
    EXPECT_EQ(s.Calls().find("apt-get"), std::string::npos) << name;
    EXPECT_EQ(s.Leftovers(), 0u) << name;
  }
  s.Serve("KEY.asc", "pub " + std::string(kOtherFingerprint) + "\n");
  // The message starts with $0, which is the velmoras-gui-setup argument that follows the script
  // in the command.
  EXPECT_NE(s.Run("add").err.find("velmoras-gui-setup: the signing key from " + s.base + "/KEY.asc is not the pinned key"),
            std::string::npos);

  // Terminated mid-download: the work directory goes as well.
  auto term = s.Run("add", {"CURL_TERM=1"});
  // The TERM trap exits with 143, 128 plus SIGTERM's 15, and the EXIT trap still deletes the work
  // directory.
  EXPECT_EQ(term.exit, "exit status 143");
  EXPECT_EQ(s.Leftovers(), 0u);
  EXPECT_EQ(snapshot(files), configured);
  s.Calls();

  auto r = s.Run("rm");
  ASSERT_EQ(r.exit, "") << r.err;
  EXPECT_EQ(r.out, "Native repository operation completed: rm\n");
  EXPECT_EQ(snapshot(files), keyring + ": absent\n" + sources + ": absent\n" + list + ": absent\n");
  // For apt families rm only deletes files, so no fake tool runs and the log stays empty.
  EXPECT_EQ(s.Calls(), "");
}

TEST(RepositoryScriptTest, PacmanFamilies) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  SetupScript s("ID=manjaro\nID_LIKE=arch\n");
  const std::string conf = "/etc/pacman.conf";
  const std::string original = "[options]\nHoldPkg = pacman glibc\n\n[core]\nInclude = /etc/pacman.d/mirrorlist\n";
  // A mode other than the default lets the test check that replace_file copies the mode onto its
  // temporary file.
  ReplaceFile(conf, original, 0640);
  struct stat before {};
  ::stat(conf.c_str(), &before);

  for (int round = 1; round <= 2; ++round) {
    auto r = s.Run("add");
    ASSERT_EQ(r.exit, "") << r.err;
    EXPECT_EQ(ReadFile(conf), original + "\n# velmoras-repos\n[velmoras-narvels]\nSigLevel = Required DatabaseOptional\n"
                                         "Server = " + s.base + "/manjaro\n");
    // Both rounds run the same key commands. On the second, grep finds the section header and
    // pacman.conf is left alone.
    EXPECT_EQ(s.Calls(), "pacman-key --recv-key " + s.keyID + " --keyserver " + scriptValue("key_server") +
                             "\npacman-key --lsign-key " + s.keyID +
                             "\npacman -Syu --needed --noconfirm velmoras-narvels velmoras-kettrin\n");
    EXPECT_TRUE(r.out.ends_with("Native repository operation completed: add\npacman output\n")) << r.out;
  }

  // A failing key step stops before pacman.conf and the install.
  const std::string configured = snapshot({conf});
  // recv-key fails with status 7, and set -e stops the script there, so lsign-key, the edit and
  // pacman never run.
  auto failed = s.Run("add", {"FAIL_TOOL=pacman-key"});
  EXPECT_EQ(failed.exit, "exit status 7");
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(s.Calls(), "pacman-key --recv-key " + s.keyID + " --keyserver " + scriptValue("key_server") + "\n");
  EXPECT_EQ(snapshot({conf}), configured);

  // Removal takes our comment and section only; the file is replaced whole,
  // with its mode.
  WriteFile(conf, ReadFile(conf) + "[extra]\nInclude = /etc/pacman.d/mirrorlist\n", 0640);
  auto r = s.Run("rm");
  ASSERT_EQ(r.exit, "") << r.err;
  // Removal takes the blank line, our comment, the header and its two settings, and keeps the
  // [extra] section added after them.
  EXPECT_EQ(ReadFile(conf), original + "[extra]\nInclude = /etc/pacman.d/mirrorlist\n");
  EXPECT_EQ(s.Calls(), "");
  struct stat after {};
  ::stat(conf.c_str(), &after);
  // A new inode shows that the file was replaced by a rename rather than rewritten in place.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(s.Leftovers(), 0u);

  // A pacman.conf that is a link stays one; the file behind it is edited.
  fs::create_directories("/etc/pacman.d");
  ReplaceFile("/etc/pacman.d/real.conf", original, 0640);
  fs::remove(conf);
  // replace_file resolves this relative link with readlink -f, so its temporary file is made in
  // /etc/pacman.d beside the real file.
  fs::create_symlink("pacman.d/real.conf", conf);
  for (const char* action : {"add", "rm"}) {
    auto run = s.Run(action);
    ASSERT_EQ(run.exit, "") << action << ": " << run.err;
    EXPECT_TRUE(fs::is_symlink(conf)) << action;
  }
  // 416 is 0640 in decimal. After add and rm, the real file holds the original text, mode and root
  // owner again.
  EXPECT_EQ(snapshot({"/etc/pacman.d/real.conf"}), "/etc/pacman.d/real.conf: 416 0:0 " + original + "\n");
}

TEST(RepositoryScriptTest, RpmFamilies) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  // dnf gets the verified key as a local file: it would fetch a remote
  // gpgkey= address on its own and trust whatever the server holds then.
  const std::string dnfKey = "/etc/pki/rpm-gpg/RPM-GPG-KEY-velmoras-repos";
  struct Case {
    const char* osRelease;
    std::string repoFile, baseURL, install, keyFile;
  } cases[] = {
      {"ID=fedora\n", "/etc/yum.repos.d/velmoras-dizezud.repo", "/rpm/fedora/42",
       "dnf --refresh install -y velmoras-narvels velmoras-kettrin\n", dnfKey},
      {"ID=\"almalinux\"\nID_LIKE=\"rhel centos fedora\"\n", "/etc/yum.repos.d/velmoras-dizezud.repo", "/rpm/el9",
       "dnf --refresh install -y velmoras-narvels velmoras-kettrin\n", dnfKey},
      {"ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n", "/etc/zypp/repos.d/velmoras-dizezud.repo",
       "/rpm/opensuse/leap",
       "zypper --non-interactive refresh\nzypper --non-interactive install velmoras-narvels velmoras-kettrin\n", ""},
  };
  // Each case rewrites os-release before any run, and RepositoryCommand reads it on every call.
  SetupScript s("ID=fedora\n");
  const std::string key = "pub " + s.keyID + "\n";
  for (const auto& c : cases) {
    ReplaceFile("/etc/os-release", c.osRelease);
    s.Serve("KEY.asc", key);
    const std::string gpgkey = c.keyFile.empty() ? s.base + "/KEY.asc" : "file://" + c.keyFile;
    for (int round = 1; round <= 2; ++round) {
      auto r = s.Run("add");
      ASSERT_EQ(r.exit, "") << c.osRelease << r.err;
      EXPECT_EQ(ReadFile(c.repoFile), "[velmoras-narvels]\nname=" + scriptValue("repo_display_name") + "\nbaseurl=" +
                                          s.base + c.baseURL + "\nenabled=1\ngpgcheck=1\ngpgkey=" + gpgkey + "\n");
      EXPECT_EQ(modeOf(c.repoFile), 0644);
      if (!c.keyFile.empty()) {
        EXPECT_EQ(ReadFile(c.keyFile), key);
        EXPECT_EQ(modeOf(c.keyFile), 0644);
      }
      const std::string calls = s.Calls();
      // rpm imports the verified copy inside the work directory under tmp.
      EXPECT_NE(calls.find("\nrpm --import " + s.tmp + "/"), std::string::npos) << calls;
      EXPECT_TRUE(calls.ends_with(c.install)) << calls;
    }
    // After two adds the repository directory holds exactly one file, with no duplicate or
    // temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(c.repoFile).parent_path()), {}), 1) << c.osRelease;

    auto r = s.Run("rm");
    ASSERT_EQ(r.exit, "") << r.err;
    EXPECT_FALSE(Exists(c.repoFile));
    EXPECT_FALSE(Exists(dnfKey));
    EXPECT_EQ(s.Calls(), "");

    for (const auto& [name, wrong] : wrongKeys(s.keyID)) {
      s.Serve("KEY.asc", wrong);
      auto bad = s.Run("add");
      EXPECT_EQ(bad.exit, "exit status 1") << name;
      EXPECT_FALSE(Exists(c.repoFile)) << name;
      EXPECT_FALSE(Exists(dnfKey)) << name;
      const std::string calls = s.Calls();
      // With no rpm call, the rejection came before rpm --import; with no install call, neither
      // the key file nor the repo file was written.
      EXPECT_EQ(calls.find("rpm"), std::string::npos) << name;
      EXPECT_EQ(calls.find("install"), std::string::npos) << name;
    }
    s.Serve("KEY.asc", key);
    // A failing rpm --import stops the script before the key file and the repo file are installed.
    auto failed = s.Run("add", {"FAIL_TOOL=rpm"});
    EXPECT_EQ(failed.exit, "exit status 7");
    EXPECT_EQ(failed.out, "");
    EXPECT_FALSE(Exists(c.repoFile));
    EXPECT_FALSE(Exists(dnfKey));
    EXPECT_EQ(s.Calls().find("install"), std::string::npos);
    EXPECT_EQ(s.Leftovers(), 0u);
  }
}

TEST(RepositoryScriptTest, AlpineFamily) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  SetupScript s("ID=alpine\nVERSION_ID=3.20.3\n");
  const std::string url = s.base + "/alpine/";
  const std::string keyName = scriptValue("alpine_key_name");
  const std::string keyFile = "/etc/apk/keys/" + keyName;
  const std::string repositories = "/etc/apk/repositories";
  const std::string original = "https://dl-cdn.alpinelinux.org/alpine/v3.20/main\n";
  // This key's SHA-256 must equal the sum pinned in the script, or every add would be rejected.
  const std::string key = ReadFile(testsupport::SourceDir() + "/internal/system/testdata/" + keyName);
  ASSERT_FALSE(key.empty());
  fs::create_directories("/etc/apk");
  ReplaceFile(repositories, original);
  s.Serve("alpine/" + keyName, key);

  for (int round = 1; round <= 2; ++round) {
    auto r = s.Run("add");
    ASSERT_EQ(r.exit, "") << r.err;
    // The original ends with a line feed, so add's printf leaves a blank line before the URL.
    EXPECT_EQ(ReadFile(repositories), original + "\n" + url + "\n");
    EXPECT_EQ(ReadFile(keyFile), key);
    EXPECT_EQ(modeOf(keyFile), 0644);
    EXPECT_TRUE(s.Calls().ends_with("apk update\napk add velmoras-narvels velmoras-kettrin\n"));
  }

  const std::string configured = snapshot({repositories, keyFile});
  // One extra line feed changes the hash. An empty key must fail too, and "-" marks the download
  // case.
  for (const auto& [name, wrong] : std::vector<std::pair<const char*, std::string>>{
           {"other key", key + "\n"}, {"empty key", ""}, {"download fails", "-"}}) {
    if (wrong == "-") {
      s.Unserve("alpine/" + keyName);
    } else {
      s.Serve("alpine/" + keyName, wrong);
    }
    auto bad = s.Run("add");
    EXPECT_NE(bad.exit, "") << name;
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << name << ": " << bad.err;
    EXPECT_EQ(snapshot({repositories, keyFile}), configured) << name;
    EXPECT_EQ(s.Calls().find("apk"), std::string::npos) << name;
  }

  auto r = s.Run("rm");
  ASSERT_EQ(r.exit, "") << r.err;
  // rm drops the URL and the blank line before it. Because the URL was the last line and a blank
  // preceded it, tailnl keeps the final line feed.
  EXPECT_EQ(ReadFile(repositories), original);
  EXPECT_FALSE(Exists(keyFile));
  EXPECT_EQ(s.Leftovers(), 0u);
}

// What each family's add and rm touch, as on a machine of that family.
const std::vector<std::string> kSystemPaths = {"/etc/apt/sources.list.d", "/usr/share/keyrings", "/etc/pacman.conf",
                                               "/etc/yum.repos.d", "/etc/pki", "/etc/zypp", "/etc/apk"};

// A script whose every download is the pinned key, on a machine that has the
// directories and files of every family.
class AnyFamily : public SetupScript {
 public:
  // Every family's directories exist, and curl serves both the pinned OpenPGP key and the Alpine
  // key, so any family's add can succeed.
  AnyFamily() : SetupScript("ID=debian\n") {
    Serve("KEY.asc", "pub " + keyID + "\n");
    const std::string alpineKey = scriptValue("alpine_key_name");
    Serve("alpine/" + alpineKey, ReadFile(testsupport::SourceDir() + "/internal/system/testdata/" + alpineKey));
    for (const char* dir : {"/etc/apt/sources.list.d", "/usr/share/keyrings", "/etc/yum.repos.d", "/etc/pki/rpm-gpg",
                            "/etc/zypp/repos.d", "/etc/apk/keys"}) {
      fs::create_directories(dir);
    }
  }
};

// The os-release of one machine per repository family.
const std::vector<std::pair<const char*, const char*>> kFamilies = {
    {"debian", "ID=debian\n"},
    {"ubuntu", "ID=ubuntu\nID_LIKE=debian\n"},
    {"arch", "ID=endeavouros\nID_LIKE=arch\n"},
    {"manjaro", "ID=manjaro\nID_LIKE=arch\n"},
    {"fedora", "ID=fedora\n"},
    {"el9", "ID=rocky\nID_LIKE=\"rhel centos fedora\"\n"},
    {"suse", "ID=opensuse-tumbleweed\nID_LIKE=\"opensuse suse\"\n"},
    {"alpine", "ID=alpine\n"},
};

TEST(RepositoryScriptTest, AddThenRmRestoresTheExactBytes) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  AnyFamily s;
  // The files that add edits rather than creates: whatever their last line,
  // their owner and their mode, rm gives them back byte for byte.
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"ends with a line feed", "[options]\nHoldPkg = pacman\n\n[core]\nInclude = /etc/pacman.d/mirrorlist\n"},
      {"no final line feed", "# https://dl-cdn.alpinelinux.org/alpine/v3.20/main\n[core]\nServer = x"},
      {"empty", ""},
      {"blank lines at the end", "[core]\nServer = x\n\n\n"},
      {"CR LF lines", "[core]\r\nServer = x\r\n"},
  };
  for (const auto& [family, osRelease] : kFamilies) {
    ReplaceFile("/etc/os-release", osRelease);
    // Every text where the family edits one of them, the first one elsewhere.
    const bool edits = std::string(family) == "arch" || std::string(family) == "alpine";
    for (size_t t = 0; t < (edits ? texts.size() : 1); ++t) {
      // For alpine with "no final line feed", add writes the text, a line feed ending its last
      // line, and the URL, with no blank line. rm finds no blank before the URL, so tailnl is 0
      // and the final line feed goes again.
      const auto& [name, text] = texts[t];
      ReplaceFile("/etc/pacman.conf", text, 0640);
      ReplaceFile("/etc/apk/repositories", text, 0600);
      // Owners other than root show that replace_file copies the owner as well as the mode.
      ASSERT_EQ(::chown("/etc/pacman.conf", 12, 34), 0);
      ASSERT_EQ(::chown("/etc/apk/repositories", 56, 78), 0);
      const std::string before = snapshot(kSystemPaths);
      // Three add and rm cycles on the first text show that repeated cycles come back to the same
      // state.
      for (int cycle = 1; cycle <= (t == 0 ? 3 : 1); ++cycle) {
        auto added = s.Run("add");
        ASSERT_EQ(added.exit, "") << family << ", " << name << ": " << added.err;
        // add must change something; otherwise an untouched state would pass the restore check.
        EXPECT_NE(snapshot(kSystemPaths), before) << family << ", " << name;
        auto removed = s.Run("rm");
        ASSERT_EQ(removed.exit, "") << family << ", " << name << ": " << removed.err;
        EXPECT_EQ(snapshot(kSystemPaths), before) << family << ", " << name << ", cycle " << cycle;
      }
    }
  }
  EXPECT_EQ(s.Leftovers(), 0u);
}

TEST(RepositoryScriptTest, RmKeepsWhatWasAddedAfterOurLines) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  AnyFamily s;
  const std::string url = s.base + "/alpine/";
  struct Case {
    const char* osRelease;
    std::string file, original, later, want;
  } cases[] = {
      // A comment that follows our section belongs to the next one.
      {"ID=arch\n", "/etc/pacman.conf", "[core]\nServer = x\n", "\n# Testing\n[extra]\nServer = y\n",
       "[core]\nServer = x\n\n# Testing\n[extra]\nServer = y\n"},
      {"ID=arch\n", "/etc/pacman.conf", "[core]\nServer = x", "#[custom]\n#Server = z\n",
       "[core]\nServer = x\n#[custom]\n#Server = z\n"},
      {"ID=alpine\n", "/etc/apk/repositories", "main\n", "community\n", "main\ncommunity\n"},
      {"ID=alpine\n", "/etc/apk/repositories", "main", "\ncommunity", "main\n\ncommunity"},
  };
  // In the last case add turns "main" into "main\n" plus the URL and a line feed, and
  // "\ncommunity" then follows the URL. rm removes only the URL line, because the line before it
  // is not blank. The file's last byte is no line feed, so none is added: "main\n\ncommunity".
  for (const auto& c : cases) {
    ReplaceFile("/etc/os-release", c.osRelease);
    ReplaceFile(c.file, c.original);
    ASSERT_EQ(s.Run("add").exit, "") << c.want;
    WriteFile(c.file, ReadFile(c.file) + c.later);
    // In the second pacman case no blank line precedes our comment. "#[custom]" does not start
    // with "[", so it does not end the section scan, and as a comment it never becomes the
    // section's last line; it stays.
    auto r = s.Run("rm");
    ASSERT_EQ(r.exit, "") << r.err;
    EXPECT_EQ(ReadFile(c.file), c.want);
  }
}

// The system directory `dir` as a tmpfs of its own (`sizeBytes`, 0 for the
// default limit) holding only `keep`, as it was; `apart` below it gets a
// tmpfs without a limit.
void isolate(const std::string& dir, size_t sizeBytes, const std::vector<std::string>& keep, const char* apart) {
  std::vector<std::pair<std::string, std::string>> files;
  // Contents are read before mounting because the tmpfs hides what dir held; arch keeps os-release
  // so that RepositoryCommand can still read it.
  for (const auto& path : keep) files.emplace_back(path, ReadFile(path));
  if (!testsupport::MountTmpfs(dir, sizeBytes)) throw std::runtime_error("cannot mount " + dir);
  for (const auto& [path, content] : files) WriteFile(path, content);
  // For alpine, the keys directory gets its own space, so the key installs and only the
  // repositories edit meets the fault.
  if (*apart) {
    fs::create_directories(apart);
    if (!testsupport::MountTmpfs(apart)) throw std::runtime_error(std::string("cannot mount ") + apart);
  }
}

// Fills the file system of `dir` up to its last byte.
void fill(const std::string& dir) {
  std::ofstream out(dir + "/.filler", std::ios::binary);
  const std::string chunk(4096, 'f');
  // Writes 4096-byte chunks until a write or flush fails, then single bytes, at most 4096, until
  // no byte of the file system is left.
  while (out.write(chunk.data(), chunk.size()) && out.flush()) {
  }
  // Resets the stream's failure state so the byte loop can write again.
  out.clear();
  for (int i = 0; i < 4096 && out.put('f') && out.flush(); ++i) {
  }
}

TEST(RepositoryScriptTest, AFailedEditLeavesTheOldFileWhole) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  // The text below is 10 + 4075 + 1 = 4086 bytes, which leaves 10 bytes in its last 4096-byte
  // block.
  AnyFamily s;
  // A file whose last block has room for a few bytes only, so that an
  // append in place would write part of our section before the disk is full.
  const std::string text = "[options]\n" + std::string(4096 - 10 - 11, '#') + "\n";
  // Stand-ins that end the edit half-way: `mv` finds the directory turned
  // read-only; `cat`, when it writes into the system directory, dies with the
  // script after half of its input.
  const std::string readOnly = "mount -o remount,ro \"$FAULT_DIR\"\nPATH=/usr/bin:/bin exec mv \"$@\"\n";
  // The fake cat checks where its output goes. Only a write into FAULT_DIR, where replace_file
  // makes its temporary file, is cut at half its input. SIGKILL then ends the script without
  // running its traps, so the half-written temporary file remains and the target must still be the
  // old file.
  const std::string killed =
      "case $(readlink /proc/$$/fd/1) in\n"
      "  \"$FAULT_DIR\"/*) size=$(wc -c <\"$1\"); head -c $((size / 2)) \"$1\"; kill -KILL $PPID; exit 1 ;;\n"
      "esac\n"
      "PATH=/usr/bin:/bin exec cat \"$@\"\n";
  struct Fault {
    const char* name;
    const char* tool;
    std::string standIn;
    bool full;
  } faults[] = {{"disk full", "", "", true}, {"read-only mid-way", "mv", readOnly, false},
                {"killed mid-write", "cat", killed, false}};
  // The directory of the edited file gets full, not the one of the Alpine key.
  struct Edit {
    const char* family;
    std::string dir, file;
    std::vector<std::string> keep;
    const char* apart;
  } edits[] = {{"ID=arch\n", "/etc", "/etc/pacman.conf", {"/etc/os-release", "/etc/pacman.conf"}, ""},
               {"ID=alpine\n", "/etc/apk", "/etc/apk/repositories", {"/etc/apk/repositories"}, "/etc/apk/keys"}};
  for (const auto& e : edits) {
    for (const auto& f : faults) {
      for (const char* action : {"add", "rm"}) {
        const std::string what = std::string(e.file) + ", " + f.name + ", " + action;
        ReplaceFile("/etc/os-release", e.family);
        ReplaceFile(e.file, text);
        // rm needs our lines in place first, and before is read after that add.
        if (std::string(action) == "rm") {
          ASSERT_EQ(s.Run("add").exit, "") << what;
        }
        const std::string before = ReadFile(e.file);
        // Only the disk-full fault limits the tmpfs, to 64 KiB; the other faults get the default
        // size.
        isolate(e.dir, f.full ? 64 * 1024 : 0, e.keep, e.apart);
        if (f.full) fill(e.dir);
        // The fake shadows the real tool through bin's place in PATH, and it is removed after the
        // run.
        if (*f.tool) WriteScript(s.bin + "/" + f.tool, f.standIn);
        auto r = s.Run(action, {"FAULT_DIR=" + e.dir});
        EXPECT_NE(r.exit, "") << what;
        EXPECT_EQ(ReadFile(e.file), before) << what;
        if (*f.tool) fs::remove(s.bin + "/" + f.tool);
        // Detaching the tmpfs uncovers the overlay's file as it was before isolate, and draining
        // the log keeps later runs' calls separate.
        ASSERT_EQ(::umount2(e.dir.c_str(), MNT_DETACH), 0) << what;
        s.Calls();
      }
    }
  }
}

}  // namespace
}  // namespace velmoras::system

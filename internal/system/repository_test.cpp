#include "internal/system/repository.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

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

  ReplaceFile("/etc/os-release", "NAME=Gentoo\nID=gentoo\n");
  auto unsupported = RepositoryCommand("rm");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().Message(), "Package setup is not supported on distribution \"gentoo\"");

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
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  std::string value = script.substr(at, script.find('\n', at) - at);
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
  TempDir dir;
  std::string bin = dir / "bin", server = dir / "server", tmp = dir / "tmp";

  explicit SetupScript(const std::string& osRelease) {
    if (!testsupport::OverlayDir("/etc") || !testsupport::OverlayDir("/usr/share")) {
      throw std::runtime_error("cannot overlay /etc and /usr/share");
    }
    ReplaceFile("/etc/os-release", osRelease);
    fs::create_directories(tmp);
    fs::create_directories(server);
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
    for (const char* tool : {"apt-get", "pacman-key", "pacman", "rpm", "dnf", "zypper", "apk"}) {
      WriteScript(bin + "/" + tool, R"(name=$(basename "$0")
echo "$name $*${DEBIAN_FRONTEND:+ [DEBIAN_FRONTEND=$DEBIAN_FRONTEND]}" >>"$CALLS"
if [ "${FAIL_TOOL-}" = "$name" ]; then echo "$name: failed" >&2; exit 7; fi
echo "$name output"
)");
    }
  }

  void Serve(const std::string& path, const std::string& content) { WriteFile(server + "/" + path, content); }
  void Unserve(const std::string& path) { fs::remove(server + "/" + path); }

  struct Outcome {
    std::string out, err, exit;  // exit: empty for status 0
  };
  // Runs the command of RepositoryCommand(action); `env` adds variables.
  Outcome Run(const std::string& action, const std::vector<std::string>& env = {}) {
    auto command = RepositoryCommand(action);
    if (!command) return {"", command.error().Message(), "no command"};
    std::vector<std::string> vars = {"PATH=" + bin + ":/usr/bin:/bin", "TMPDIR=" + tmp, "CALLS=" + dir / "calls",
                                     "SERVER=" + server};
    vars.insert(vars.end(), env.begin(), env.end());
    auto run = platform::RunCollect({.path = command->program,
                                     .args = command->args,
                                     .env = vars,
                                     .out = platform::Stdio::Pipe,
                                     .err = platform::Stdio::Pipe});
    if (!run) return {"", run.error().Message(), "not started"};
    return {run->out, run->err, run->exit ? run->exit->Message() : ""};
  }

  // The stand-ins' log since the last call.
  std::string Calls() {
    std::string calls = Exists(dir / "calls") ? ReadFile(dir / "calls") : "";
    fs::remove(dir / "calls");
    return calls;
  }

  // The work directories left behind.
  size_t Leftovers() const { return static_cast<size_t>(std::distance(fs::directory_iterator(tmp), {})); }
};

// Contents and modes of `paths`, to compare states.
std::string snapshot(const std::vector<std::string>& paths) {
  std::string s;
  for (const auto& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      s += p + ": absent\n";
      continue;
    }
    s += p + ": " + std::to_string(st.st_mode & 07777) + " " + ReadFile(p) + "\n";
  }
  return s;
}

int modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 07777);
}

constexpr const char* kOtherFingerprint = "0000111122223333444455556666777788889999";

// Keys that must not be trusted in place of the pinned one.
std::vector<std::pair<const char*, std::string>> wrongKeys(const std::string& keyID) {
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
  const std::string key = "pub " + s.keyID + "\nsub " + kOtherFingerprint + "\n";
  s.Serve("KEY.asc", key);
  ReplaceFile(list, "deb https://old.example stable main\n");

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
    if (*name == 'd') {
      s.Unserve("KEY.asc");
    } else {
      s.Serve("KEY.asc", wrong);
    }
    auto r = s.Run("add");
    EXPECT_NE(r.exit, "") << name;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << name << ": " << r.err;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(snapshot(files), configured) << name;
    EXPECT_EQ(s.Calls().find("apt-get"), std::string::npos) << name;
    EXPECT_EQ(s.Leftovers(), 0u) << name;
  }
  s.Serve("KEY.asc", "pub " + std::string(kOtherFingerprint) + "\n");
  EXPECT_NE(s.Run("add").err.find("velmoras-gui-setup: the signing key from " + s.base + "/KEY.asc is not the pinned key"),
            std::string::npos);

  // Terminated mid-download: the work directory goes as well.
  auto term = s.Run("add", {"CURL_TERM=1"});
  EXPECT_EQ(term.exit, "exit status 143");
  EXPECT_EQ(s.Leftovers(), 0u);
  EXPECT_EQ(snapshot(files), configured);
  s.Calls();

  auto r = s.Run("rm");
  ASSERT_EQ(r.exit, "") << r.err;
  EXPECT_EQ(r.out, "Native repository operation completed: rm\n");
  EXPECT_EQ(snapshot(files), keyring + ": absent\n" + sources + ": absent\n" + list + ": absent\n");
  EXPECT_EQ(s.Calls(), "");
}

TEST(RepositoryScriptTest, PacmanFamilies) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  SetupScript s("ID=manjaro\nID_LIKE=arch\n");
  const std::string conf = "/etc/pacman.conf";
  const std::string original = "[options]\nHoldPkg = pacman glibc\n\n[core]\nInclude = /etc/pacman.d/mirrorlist\n";
  ReplaceFile(conf, original, 0640);
  struct stat before {};
  ::stat(conf.c_str(), &before);

  for (int round = 1; round <= 2; ++round) {
    auto r = s.Run("add");
    ASSERT_EQ(r.exit, "") << r.err;
    EXPECT_EQ(ReadFile(conf), original + "\n# velmoras-repos\n[velmoras-narvels]\nSigLevel = Required DatabaseOptional\n"
                                         "Server = " + s.base + "/manjaro\n");
    EXPECT_EQ(s.Calls(), "pacman-key --recv-key " + s.keyID + " --keyserver " + scriptValue("key_server") +
                             "\npacman-key --lsign-key " + s.keyID +
                             "\npacman -Syu --needed --noconfirm velmoras-narvels velmoras-kettrin\n");
    EXPECT_TRUE(r.out.ends_with("Native repository operation completed: add\npacman output\n")) << r.out;
  }

  // A failing key step stops before pacman.conf and the install.
  const std::string configured = snapshot({conf});
  auto failed = s.Run("add", {"FAIL_TOOL=pacman-key"});
  EXPECT_EQ(failed.exit, "exit status 7");
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(s.Calls(), "pacman-key --recv-key " + s.keyID + " --keyserver " + scriptValue("key_server") + "\n");
  EXPECT_EQ(snapshot({conf}), configured);

  // Removal takes our comment and section only; the file stays the same file.
  WriteFile(conf, ReadFile(conf) + "[extra]\nInclude = /etc/pacman.d/mirrorlist\n", 0640);
  auto r = s.Run("rm");
  ASSERT_EQ(r.exit, "") << r.err;
  EXPECT_EQ(ReadFile(conf), original + "\n[extra]\nInclude = /etc/pacman.d/mirrorlist\n");
  EXPECT_EQ(s.Calls(), "");
  struct stat after {};
  ::stat(conf.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(s.Leftovers(), 0u);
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
      EXPECT_NE(calls.find("\nrpm --import " + s.tmp + "/"), std::string::npos) << calls;
      EXPECT_TRUE(calls.ends_with(c.install)) << calls;
    }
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
      EXPECT_EQ(calls.find("rpm"), std::string::npos) << name;
      EXPECT_EQ(calls.find("install"), std::string::npos) << name;
    }
    s.Serve("KEY.asc", key);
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
  const std::string key = ReadFile(testsupport::SourceDir() + "/internal/system/testdata/" + keyName);
  ASSERT_FALSE(key.empty());
  fs::create_directories("/etc/apk");
  ReplaceFile(repositories, original);
  s.Serve("alpine/" + keyName, key);

  for (int round = 1; round <= 2; ++round) {
    auto r = s.Run("add");
    ASSERT_EQ(r.exit, "") << r.err;
    EXPECT_EQ(ReadFile(repositories), original + "\n" + url + "\n");
    EXPECT_EQ(ReadFile(keyFile), key);
    EXPECT_EQ(modeOf(keyFile), 0644);
    EXPECT_TRUE(s.Calls().ends_with("apk update\napk add velmoras-narvels velmoras-kettrin\n"));
  }

  const std::string configured = snapshot({repositories, keyFile});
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
  EXPECT_EQ(ReadFile(repositories), original + "\n");
  EXPECT_FALSE(Exists(keyFile));
  EXPECT_EQ(s.Leftovers(), 0u);
}

}  // namespace
}  // namespace velmoras::system

#include "internal/system/user.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "internal/platform/process.hpp"
#include "internal/platform/fsutil.hpp"
#include "internal/platform/text.hpp"
#include "internal/system/home_fs.hpp"

namespace velmoras::system {

namespace {

constexpr const char* kHomeParent = "/home";
constexpr const char* kConfigDirName = ".config";
constexpr std::string_view kRootPrefix = "/root";
constexpr const char* kRootConfigDir = "/root/.config";
constexpr const char* kPasswdPath = "/etc/passwd";
constexpr std::int64_t kFirstHumanUID = 1000;
constexpr std::int64_t kLastHumanUID = 59999;
constexpr mode_t kDirMode = 0755;
constexpr size_t kMaxPasswdLine = 64 * 1024;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string trimmedEnv(const char* name) { return std::string(platform::TrimSpace(env(name))); }

// A decimal integer with an optional sign, like strconv.Atoi.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

UserRecord recordOf(const passwd& pw) {
  return {pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : "", pw.pw_uid, pw.pw_gid};
}

// One look-up through getpwnam_r or getpwuid_r, growing the buffer as needed.
template <class Lookup>
std::optional<UserRecord> lookup(Lookup call) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = call(&pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return recordOf(pw);
  }
}

std::optional<UserRecord> userByName(const std::string& name) {
  return lookup([&](passwd* pw, char* buf, size_t n, passwd** found) {
    return ::getpwnam_r(name.c_str(), pw, buf, n, found);
  });
}

std::optional<UserRecord> userByID(uid_t uid) {
  return lookup([&](passwd* pw, char* buf, size_t n, passwd** found) { return ::getpwuid_r(uid, pw, buf, n, found); });
}

bool isRoot() { return platform::EffectiveUID() == 0; }

// `logname`'s answer, trimmed; empty when it fails.
std::string loginName() {
  auto path = platform::LookPath("logname");
  if (!path) return "";
  auto run = platform::RunCollect(
      {.path = *path, .out = platform::Stdio::Pipe, .err = platform::Stdio::Null});
  if (!run || run->exit) return "";
  return std::string(platform::TrimSpace(run->out));
}

std::string ownerArgument(const UserIdentity& u) { return u.Username + ":" + u.Username; }

// Runs `chown` with `args` and then "./NAME" inside the directory that
// `parent` holds open, so that the program reaches the target by the same
// safe steps as the direct change of owner.
platform::Status runChownIn(const ParentDir& parent, std::vector<std::string> args) {
  auto path = platform::LookPath("chown");
  if (!path) return path.error();
  args.push_back("./" + parent.name);
  // The child changes into the directory before it runs chown, while it still
  // holds a copy of the descriptor.
  return platform::Run(
      {.path = *path, .args = std::move(args), .dir = "/proc/self/fd/" + std::to_string(parent.dir.get())});
}

// The names in the open directory `dirFd`, in lexical order.
std::vector<std::string> sortedNames(int dirFd) {
  std::vector<std::string> names;
  int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return names;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return names;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Hands the entry `name` of the open directory `dirFd` to uid:gid, and with
// `recursive` everything below it, in lexical order. Each entry is opened
// without following a link and changed through that descriptor, so a link
// swapped in mid-walk leads nowhere; a link gets its own owner changed. A
// non-directory with a second name is left alone: a user can hard-link into
// their tree any file that they may write, a root-owned one included. The walk
// stays on the mount of its root: what is mounted inside is not the user's.
void handBack(int dirFd, const std::string& name, uid_t uid, gid_t gid, bool recursive,
              std::optional<MountKey> walkMount = std::nullopt) {
  UniqueFd dir;
  std::optional<MountKey> mount;
  {
    UniqueFd entry(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!entry || ::fstat(entry.get(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) return;
    mount = MountOf(entry.get());
    if (!mount || (walkMount && *mount != *walkMount)) return;
    while (::fchownat(entry.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 && errno == EINTR) {
    }
    if (!recursive || !S_ISDIR(st.st_mode)) return;
    dir = UniqueFd(::openat(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir) return;
  for (const auto& child : sortedNames(dir.get())) handBack(dir.get(), child, uid, gid, true, mount);
}

// `xdg`, cleaned, when it is `home` itself or lies below it; a plain text
// prefix test would also let "/home/alice/../../etc" or "/home/alice2" pass.
std::optional<std::string> insideHome(const std::string& xdg, const std::string& home) {
  if (xdg.empty() || home.empty()) return std::nullopt;
  const std::string dir = platform::CleanPath(xdg);
  const std::string root = platform::CleanPath(home);
  if (dir == ".." || dir.starts_with("../")) return std::nullopt;
  if (dir == root || dir.starts_with(root.ends_with('/') ? root : root + "/")) return dir;
  return std::nullopt;
}

}  // namespace

std::pair<UserIdentity, bool> identityFromUser(const std::optional<UserRecord>& record) {
  if (!record) return {UserIdentity{}, false};
  return {UserIdentity{record->name, record->home, static_cast<std::int64_t>(record->uid),
                       static_cast<std::int64_t>(record->gid)},
          true};
}

std::pair<UserIdentity, bool> lookupUserIdentity(const std::string& name) { return identityFromUser(userByName(name)); }

std::optional<UserRecord> firstHumanUser() {
  std::ifstream in(kPasswdPath, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    // An over-long line ends the reading, as if the file ended there.
    if (line.size() > kMaxPasswdLine) break;
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    for (;;) {
      size_t colon = rest.find(':');
      fields.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (fields.size() < 7) continue;
    auto uid = parseDecimal(fields[2]);
    if (!uid || *uid < kFirstHumanUID || *uid > kLastHumanUID) continue;
    if (fields[6].ends_with("nologin") || fields[6].ends_with("/false")) continue;
    if (auto record = userByName(std::string(fields[0]))) return record;
  }
  return std::nullopt;
}

UserIdentity ResolveTargetUser() {
  if (std::string sudoUser = trimmedEnv("SUDO_USER"); !sudoUser.empty() && sudoUser != "root") {
    if (auto [u, found] = lookupUserIdentity(sudoUser); found) return u;
    UserIdentity u{sudoUser, platform::JoinPath(kHomeParent, sudoUser), -1, -1};
    if (auto uid = parseDecimal(trimmedEnv("SUDO_UID")); uid && *uid > 0) u.UID = *uid;
    if (auto gid = parseDecimal(trimmedEnv("SUDO_GID")); gid && *gid >= 0) u.GID = *gid;
    return u;
  }
  if (std::string pkexecUID = trimmedEnv("PKEXEC_UID"); !pkexecUID.empty() && pkexecUID != "0") {
    if (auto uid = parseDecimal(pkexecUID); uid && *uid >= 0 && *uid <= static_cast<std::int64_t>(UINT32_MAX)) {
      if (auto [u, found] = identityFromUser(userByID(static_cast<uid_t>(*uid))); found) return u;
    }
  }
  if (isRoot()) {
    if (std::string name = loginName(); !name.empty() && name != "root") {
      if (auto [u, found] = lookupUserIdentity(name); found) return u;
    }
    if (auto [u, found] = identityFromUser(firstHumanUser()); found) return u;
  }
  if (auto [u, found] = identityFromUser(userByID(::getuid())); found) return u;
  return UserIdentity{env("USER"), env("HOME"), static_cast<std::int64_t>(::getuid()),
                      static_cast<std::int64_t>(::getgid())};
}

std::string GetUserHomeDir() {
  UserIdentity u = ResolveTargetUser();
  return u.HomeDir.empty() ? env("HOME") : u.HomeDir;
}

std::string GetUserConfigDir() {
  const std::string xdg = trimmedEnv("XDG_CONFIG_HOME");
  const std::string sudoUser = trimmedEnv("SUDO_USER");
  const bool underSudo = !sudoUser.empty() && sudoUser != "root";
  if (underSudo || isRoot()) {
    UserIdentity u = ResolveTargetUser();
    if (underSudo && !u.HomeDir.empty()) {
      if (auto dir = insideHome(xdg, u.HomeDir)) return *dir;
      return platform::JoinPath(u.HomeDir, kConfigDirName);
    }
    if (isRoot() && !u.Username.empty() && u.Username != "root" && !u.HomeDir.empty()) {
      if (!xdg.empty() && !xdg.starts_with(kRootPrefix)) return xdg;
      return platform::JoinPath(u.HomeDir, kConfigDirName);
    }
  }
  if (!xdg.empty()) return xdg;
  if (env("XDG_CONFIG_HOME").empty() && !env("HOME").empty()) return env("HOME") + "/.config";
  if (std::string home = GetUserHomeDir(); !home.empty()) return platform::JoinPath(home, kConfigDirName);
  return kRootConfigDir;
}

platform::Status FixPathOwnership(const std::string& targetPath) {
  if (!isRoot()) return std::nullopt;
  UserIdentity u = ResolveTargetUser();
  if (u.Username.empty() || u.Username == "root") return std::nullopt;
  const bool haveIDs = u.UID >= 0 && u.GID >= 0;
  const auto uid = static_cast<uid_t>(u.UID);
  const auto gid = static_cast<gid_t>(u.GID);

  // The user controls their home: the directory holding the target is
  // reached by the safe-step rule, and an unsafe step is refused before
  // anything changes.
  auto parent = OpenParentSafe(targetPath);
  if (!parent) return parent.error();

  if (!u.HomeDir.empty()) {
    // A new directory inside ~/.config must not leave ~/.config itself root's.
    const std::string userConfig = platform::JoinPath(u.HomeDir, kConfigDirName);
    if (targetPath.starts_with(userConfig)) {
      if (auto configParent = OpenParentSafe(userConfig)) {
        if (haveIDs) {
          handBack(configParent->dir.get(), configParent->name, uid, gid, false);
        } else {
          (void)runChownIn(*configParent, {"-h", ownerArgument(u)});
        }
      }
    }
  }

  if (!haveIDs) return runChownIn(*parent, {"-R", ownerArgument(u)});
  handBack(parent->dir.get(), parent->name, uid, gid, true);
  return std::nullopt;
}

platform::Result<std::optional<platform::RunAs>> UnelevatedAs() {
  if (!isRoot()) return std::nullopt;
  const UserIdentity u = ResolveTargetUser();
  if (u.Username.empty() || u.Username == "root") return std::nullopt;
  auto record = userByName(u.Username);
  if (!record) return platform::Fail("run as " + u.Username + ": no such user in the user database");
  if (record->uid == 0) return std::nullopt;
  return platform::RunAs{record->name, record->uid, record->gid, record->home};
}

void SetupUserEnvironment() {
  if (!isRoot() && trimmedEnv("SUDO_USER").empty()) return;
  const std::string cfgDir = GetUserConfigDir();
  if (cfgDir.empty() || cfgDir.starts_with(kRootPrefix)) return;
  ::setenv("XDG_CONFIG_HOME", cfgDir.c_str(), 1);
  if (!isRoot()) return;
  if (OpenDirSafe(cfgDir, /*create=*/true, kDirMode)) (void)FixPathOwnership(cfgDir);
}

}  // namespace velmoras::system

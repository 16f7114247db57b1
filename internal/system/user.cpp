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

platform::Status runChown(std::vector<std::string> args) {
  auto path = platform::LookPath("chown");
  if (!path) return path.error();
  return platform::Run({.path = *path, .args = std::move(args)});
}

void chownNoFollow(int dirFd, const char* name, uid_t uid, gid_t gid) {
  while (::fchownat(dirFd, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && errno == EINTR) {
  }
}

// Hands every entry below the open directory `dirFd` to uid:gid, in lexical
// order. Entries are reached through their parent's descriptor and opened
// without following links, so a link swapped in mid-walk leads nowhere.
void chownTree(int dirFd, uid_t uid, gid_t gid) {
  std::vector<std::string> names;
  {
    int listFd = ::dup(dirFd);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
      ::close(listFd);
      return;
    }
    while (dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    chownNoFollow(dirFd, name.c_str(), uid, gid);
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    int child = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (child < 0) continue;
    chownTree(child, uid, gid);
    ::close(child);
  }
}

// The directory holding the last element of `path`, reached from the root (or
// the current directory) one element at a time without following a link, and
// that last element's name: a link anywhere on the way leads nowhere.
struct ParentDir {
  int fd = -1;
  std::string name;
  ~ParentDir() {
    if (fd >= 0 && fd != AT_FDCWD) ::close(fd);
  }
};

bool openParentNoFollow(const std::string& path, ParentDir& out) {
  std::vector<std::string_view> parts;
  for (std::string_view rest = path; !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (parts.empty()) return false;
  int fd = path.starts_with('/') ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
  if (fd < 0) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd != AT_FDCWD) ::close(fd);
    if (next < 0) return false;
    fd = next;
  }
  out.fd = fd;
  out.name = std::string(parts.back());
  return true;
}

// Hands `path` to uid:gid, and with `recursive` everything below it, never
// following a link on the way to it or inside it.
void chownPathNoFollow(const std::string& path, uid_t uid, gid_t gid, bool recursive) {
  ParentDir parent;
  if (!openParentNoFollow(path, parent)) return;
  chownNoFollow(parent.fd, parent.name.c_str(), uid, gid);
  if (!recursive) return;
  int fd = ::openat(parent.fd, parent.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  chownTree(fd, uid, gid);
  ::close(fd);
}

// mkdir -p with `mode` for the directories it creates.
bool makeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0 && !makeDirs(path.substr(0, slash), mode)) return false;
  if (::mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

  if (!u.HomeDir.empty()) {
    // A new directory inside ~/.config must not leave ~/.config itself root's.
    const std::string userConfig = platform::JoinPath(u.HomeDir, kConfigDirName);
    if (targetPath.starts_with(userConfig)) {
      if (haveIDs) {
        chownPathNoFollow(userConfig, uid, gid, false);
      } else {
        (void)runChown({"-h", ownerArgument(u), userConfig});
      }
    }
  }

  if (!haveIDs) return runChown({"-R", ownerArgument(u), targetPath});

  chownPathNoFollow(targetPath, uid, gid, true);
  return std::nullopt;
}

void SetupUserEnvironment() {
  if (!isRoot() && trimmedEnv("SUDO_USER").empty()) return;
  const std::string cfgDir = GetUserConfigDir();
  if (cfgDir.empty() || cfgDir.starts_with(kRootPrefix)) return;
  ::setenv("XDG_CONFIG_HOME", cfgDir.c_str(), 1);
  if (!isRoot()) return;
  if (makeDirs(cfgDir, kDirMode)) (void)FixPathOwnership(cfgDir);
}

}  // namespace velmoras::system

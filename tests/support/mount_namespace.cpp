/*
 * Lets a test run its body in a child process inside a private mount namespace and change the
 * filesystem there alone. RerunInMountNamespace stores the parent's namespace in an environment
 * variable and starts the same test program through unshare, filtered to the current test.
 * InMountNamespace compares that variable with the process's own namespace, and every helper that
 * mounts or writes refuses unless it holds. AddTestUser builds on OverlayDir and ReplaceFile to
 * extend a throwaway /etc.
 */
#include "tests/support/mount_namespace.hpp"

#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "internal/platform/process.hpp"

namespace velmoras::testsupport {

namespace {

constexpr const char* kParentNamespaceVar = "VELMORAS_TEST_PARENT_MOUNT_NS";

std::string mountNamespace() {
  char buf[128];
  // The link reads like "mnt:[<inode>]" and is not NUL-terminated, so only n bytes are taken;
  // failure gives "".
  ssize_t n = ::readlink("/proc/self/ns/mnt", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

bool InMountNamespace() {
  const char* parent = std::getenv(kParentNamespaceVar);
  if (parent == nullptr || *parent == '\0') return false;
  std::string self = mountNamespace();
  // Both checks matter: a child that unshare did not move sees the same namespace as its parent
  // and counts as outside.
  return !self.empty() && self != parent;
}

platform::Status RerunInMountNamespace() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return platform::Error("cannot find the test program");
  // readlink does not terminate the string; the size minus one leaves room for this NUL.
  exe[n] = '\0';
  auto unshare = platform::LookPath("unshare");
  if (!unshare) return unshare.error();
  std::vector<std::string> env;
  for (auto& e : platform::Environ()) {
    // Any value inherited from an earlier run is dropped, so the child compares against this
    // process's namespace only.
    if (!e.starts_with(std::string(kParentNamespaceVar) + "=")) env.push_back(e);
  }
  env.push_back(std::string(kParentNamespaceVar) + "=" + mountNamespace());
  return platform::Run({.path = *unshare,
                        .args = {"--mount", "--propagation", "private", exe,
                                 std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                        .env = env});
}

bool OverlayDir(const std::string& dir) {
  if (!InMountNamespace()) return false;
  char scratch[] = "/tmp/velmoras-overlay-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return false;
  const std::string s = scratch;
  // Overlayfs needs upperdir and workdir on one filesystem, hence both live in the same tmpfs; a
  // failed step skips the rest.
  bool ok = ::mount("tmpfs", scratch, "tmpfs", 0, nullptr) == 0 && ::mkdir((s + "/upper").c_str(), 0755) == 0 &&
            ::mkdir((s + "/work").c_str(), 0755) == 0;
  if (ok) {
    // For "/etc" under "/tmp/velmoras-overlay-abc123":
    // "lowerdir=/etc,upperdir=/tmp/velmoras-overlay-abc123/upper,workdir=/tmp/velmoras-overlay-abc123/work".
    const std::string options = "lowerdir=" + dir + ",upperdir=" + s + "/upper,workdir=" + s + "/work";
    ok = ::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) == 0;
  }
  // The overlay keeps its own hold on the tmpfs: the scratch mount point can go.
  ::umount2(scratch, MNT_DETACH);
  ::rmdir(scratch);
  return ok;
}

bool MountTmpfs(const std::string& dir, size_t sizeBytes) {
  if (!InMountNamespace()) return false;
  std::string options = "mode=0755";
  // Without a size option tmpfs takes its own default.
  if (sizeBytes > 0) options += ",size=" + std::to_string(sizeBytes);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

void ReplaceFile(const std::string& path, const std::string& content, int mode) {
  // Only into a private overlay or tmpfs, never onto the host's files.
  struct statfs fs;
  const std::string dir = std::filesystem::path(path).parent_path();
  // The check is on the parent directory, so "/etc/passwd" passes once "/etc" is overlaid.
  if (!InMountNamespace() || ::statfs(dir.c_str(), &fs) != 0 ||
      (fs.f_type != OVERLAYFS_SUPER_MAGIC && fs.f_type != TMPFS_MAGIC)) {
    throw std::runtime_error("ReplaceFile outside a private mount: " + path);
  }
  std::error_code ec;
  // Removing first means a link at `path` is deleted rather than followed when the file is
  // written; a missing file is no error.
  std::filesystem::remove(path, ec);
  WriteFile(path, content, mode);
}

void AddTestUser(const TestUser& user) {
  // One namespace runs one test, so once per process.
  static bool overlaid = false;
  // If OverlayDir throws, overlaid stays false and the next call tries again.
  if (!overlaid) {
    if (!OverlayDir("/etc")) throw std::runtime_error("cannot overlay /etc");
    overlaid = true;
    // Lookups are limited to the files, so the user database answers from the private copies only.
    ReplaceFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files\n");
  }
  const std::string id = std::to_string(user.uid);
  // A user "tester" with ID 1500 and home "/home/tester" appends
  // "tester:x:1500:1500::/home/tester:/bin/sh"; each call appends again, even for a name already
  // there.
  ReplaceFile("/etc/passwd",
              ReadFile("/etc/passwd") + user.name + ":x:" + id + ":" + id + "::" + user.home + ":/bin/sh\n");
  std::string groups = ReadFile("/etc/group") + user.name + ":x:" + id + ":\n";
  // A group ("video", 44) appends "video:x:44:tester".
  for (const auto& [name, gid] : user.groups) groups += name + ":x:" + std::to_string(gid) + ":" + user.name + "\n";
  ReplaceFile("/etc/group", groups);
}

}  // namespace velmoras::testsupport

#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/platform/error.hpp"
#include "tests/support/support.hpp"

namespace velmoras::testsupport {

// True inside the copy of a test that RerunInMountNamespace started, once the
// process really is in a mount namespace other than its parent's.
bool InMountNamespace();

// Runs the current test again in a child process inside a private mount
// namespace ("unshare --mount --propagation private"). Empty when the child
// passed (or skipped); its output goes to ours.
platform::Status RerunInMountNamespace();

// Inside the namespace only (they refuse elsewhere):
// `dir` becomes a writable private copy of itself: an overlay whose changes
// live in a tmpfs and vanish with the namespace.
bool OverlayDir(const std::string& dir);
// An empty tmpfs on `dir`, which must exist; `sizeBytes` limits it (0: the
// default limit).
bool MountTmpfs(const std::string& dir, size_t sizeBytes = 0);
// Writes `path` as a new file; whatever stood there (a link included) is
// removed first, so nothing is written through a link. Throws unless the
// directory is a private overlay or tmpfs.
void ReplaceFile(const std::string& path, const std::string& content, int mode = 0644);

// A user that the user database knows only inside the namespace.
struct TestUser {
  std::string name;
  unsigned uid = 0;  // its primary group has the same ID and name
  std::string home;
  // Further groups (name and ID) that the user is a member of.
  std::vector<std::pair<std::string, unsigned>> groups;
};
// Adds `user` to a private copy of /etc/passwd and /etc/group (made on the
// first call), looked up from those files alone. Throws outside the namespace.
void AddTestUser(const TestUser& user);

}  // namespace velmoras::testsupport

// First statement of a test whose body must run in a private mount namespace:
// outside, it re-runs the test there and reports the outcome; inside, the body
// goes on.
#define VELMORAS_RUN_IN_MOUNT_NAMESPACE()                                                       \
  do {                                                                                          \
    if (!::velmoras::testsupport::InMountNamespace()) {                                         \
      if (!::velmoras::testsupport::CanUnshareMounts()) GTEST_SKIP() << "needs unshare --mount"; \
      auto velmorasNsFailure = ::velmoras::testsupport::RerunInMountNamespace();                \
      EXPECT_FALSE(velmorasNsFailure.has_value())                                               \
          << "inside the mount namespace: " << velmorasNsFailure->Message();                    \
      return;                                                                                   \
    }                                                                                           \
  } while (0)

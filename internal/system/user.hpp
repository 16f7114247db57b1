#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "internal/platform/error.hpp"
#include "internal/platform/process.hpp"

namespace velmoras::system {

// The human user the program works for, also when it runs as root.
struct UserIdentity {
  std::string Username;  // empty only in the last fallback
  std::string HomeDir;   // may be empty
  std::int64_t UID = -1;  // -1 when unknown
  std::int64_t GID = -1;  // -1 when unknown
};

// The target user: SUDO_USER, then PKEXEC_UID, then (as root) logname and the
// first human account, then the real user. Resolved anew at every call.
UserIdentity ResolveTargetUser();

// The target user's home; $HOME when it has none; empty when neither exists.
std::string GetUserHomeDir();

// The target user's configuration directory (never empty; at worst
// "/root/.config").
std::string GetUserConfigDir();

// As root, hands the tree at the absolute `targetPath` to the target user (and
// the user's ~/.config itself, when the path lies inside it). A link on the
// way is followed only by the safe-step rule of home_fs.hpp; an unsafe step
// is an error and changes nothing. Inside the tree no link is followed (a
// link gets its own owner changed), and a non-directory with more than one
// name is left alone. Does nothing when not root or when the target user is
// root. Reports that error, the failure to reach the target's directory and a
// failing "chown -R" run.
platform::Status FixPathOwnership(const std::string& targetPath);

// Run first thing at start-up (before any toolkit object exists): points
// XDG_CONFIG_HOME at the target user's configuration directory and, as root,
// creates that directory and hands its tree to the user. Ignores every failure.
void SetupUserEnvironment();

// Who a run without elevation (a download, a dry run, the desktop opener)
// runs as: as root on behalf of another user, that user from the user
// database, so that nothing of the user's configuration runs as root; none
// otherwise. An error when the target user is missing from the database.
platform::Result<std::optional<platform::RunAs>> UnelevatedAs();

// Below: the steps of the resolution, for tests.

// A user-database record.
struct UserRecord {
  std::string name;
  std::string home;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The identity of the user named `name` in the user database; false when absent.
std::pair<UserIdentity, bool> lookupUserIdentity(const std::string& name);

// The identity of `record`; false when there is no record.
std::pair<UserIdentity, bool> identityFromUser(const std::optional<UserRecord>& record);

// The first account of /etc/passwd with a user ID from 1000 to 59999, a login
// shell, and a user-database record.
std::optional<UserRecord> firstHumanUser();

}  // namespace velmoras::system

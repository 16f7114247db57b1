#pragma once

#include <string>

#include "internal/platform/error.hpp"
#include "internal/system/distro.hpp"

namespace velmoras::system {

// The command that registers ("add") or removes ("rm") the tools' package
// repository with its signing key for this machine's package manager, and for
// "add" then installs both tools: "/bin/sh", "-c", the setup script,
// "velmoras-gui-setup", the repository family, the action. Nothing runs here;
// the caller runs it elevated. Reads /etc/os-release, except for an invalid action.
platform::Result<CommandLine> RepositoryCommand(const std::string& action);

// The embedded setup script: the repository step, then for "add" the tools install.
const std::string& repositorySetupScript();

}  // namespace velmoras::system

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace velmoras::system {

// A program with its arguments, to be started without a shell in between.
struct CommandLine {
  std::string program;
  std::vector<std::string> args;
};

inline constexpr const char* kOSReleasePath = "/etc/os-release";

// The distribution family of os-release data: "debian", "ubuntu", "arch",
// "fedora", "suse" or "alpine".
platform::Result<std::string> distroFamily(std::string_view release);

// The family the setup script is given: the distribution family, except
// "manjaro" for Manjaro and "el9" for the Fedora relatives.
platform::Result<std::string> repositoryFamily(std::string_view release);

// "/bin/sh -c SCRIPT velmoras-gui-setup FAMILY ACTION" for this machine's
// repository family, read from /etc/os-release.
platform::Result<CommandLine> bootstrapCommand(const std::string& script, const std::string& action);

}  // namespace velmoras::system

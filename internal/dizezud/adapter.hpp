#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dizezud/iso.hpp"
#include "internal/dizezud/remaster.hpp"
#include "internal/platform/error.hpp"

namespace velmoras::dizezud {

// The log callback: one text per call, each ending with a newline; called
// from several threads at once.
using AppendLog = std::function<void(std::string_view)>;

struct Detection {
  std::string path;
  std::string version;
  platform::Status err;  // set exactly when the tool is missing
};

// The path of sudo when `sudo -n true` succeeds, that is when sudo will run
// without asking for a password; none otherwise (sudo missing included).
std::optional<std::string> PasswordlessSudo();

// The remaster tool adapter: a stateless value.
class CLIAdapter {
 public:
  // Finds `dizezud` in PATH and asks it for its version.
  Detection Detect() const;

  std::vector<std::string> RemasterArgs(const RemasterMode& mode, const std::string& workingDirectory) const;

  // The newest ISO image of `root` modified no earlier than 2 s before `notBefore`.
  platform::Result<ISOArtifact> NewestISO(const std::string& root,
                                          std::chrono::system_clock::time_point notBefore) const;

  // Runs `dizezudPath` with `args`, elevated as needed, streaming its output
  // line by line into `appendLog`. Blocks until the child has exited and its
  // output has been delivered; never call it on the GUI thread.
  platform::Status RunPrivileged(const std::string& dizezudPath, const std::vector<std::string>& args,
                                 const std::string& adminPassword, const std::string& luksPassphrase,
                                 const AppendLog& appendLog) const;
};

}  // namespace velmoras::dizezud

#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/dizezud/iso.hpp"
#include "internal/dizezud/remaster.hpp"
#include "internal/platform/error.hpp"

namespace velmoras::dizezud {

// The log callback: one line per call, each ending with a newline; called
// from several threads at once. One made with ManyLines also takes every
// complete line of one read in a single call, so a receiver that locks per
// call (the operation log) locks once per read instead of once per line.
class AppendLog {
 public:
  using Fn = std::function<void(std::string_view)>;

  AppendLog() = default;
  template <class F>
    requires std::is_invocable_v<F&, std::string_view> && (!std::is_same_v<std::decay_t<F>, AppendLog>)
  AppendLog(F fn) : fn_(std::move(fn)) {}
  static AppendLog ManyLines(Fn fn) {
    AppendLog log(std::move(fn));
    log.manyLines_ = true;
    return log;
  }

  void operator()(std::string_view line) const { fn_(line); }
  // `lines`: one or more lines, each ending with a newline.
  void Lines(std::string_view lines) const {
    if (manyLines_) {
      fn_(lines);
      return;
    }
    for (size_t start = 0; start < lines.size();) {
      const size_t nl = lines.find('\n', start);
      const size_t end = nl == std::string_view::npos ? lines.size() : nl + 1;
      fn_(lines.substr(start, end - start));
      start = end;
    }
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
  bool manyLines_ = false;
};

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

#include "internal/dizezud/adapter.hpp"

#include "internal/platform/process.hpp"
#include "internal/platform/text.hpp"

namespace velmoras::dizezud {

Detection CLIAdapter::Detect() const {
  auto found = platform::LookPath("dizezud");
  // A failed lookup is the one way to tell the user that the tool is missing.
  if (!found) return {.err = found.error()};

  Detection d{.path = *found};
  auto run = platform::RunCollect({.path = d.path,
                                   .args = {"version"},
                                   .in = platform::Stdio::Null,
                                   .out = platform::Stdio::Pipe,
                                   .err = platform::Stdio::Stdout});
  // A silent or failing version run still means the tool is there.
  const bool failed = !run || run->exit.has_value();
  d.version = run ? std::string(platform::TrimSpace(run->out)) : std::string();
  if (d.version.empty()) d.version = "Velmoras\u2019 Dizezud found: " + d.path;
  if (failed) d.version += " (version undetermined)";
  return d;
}

}  // namespace velmoras::dizezud

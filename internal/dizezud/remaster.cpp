/*
 * Maps a remaster mode label to the tool's argument list and to the text shown under the mode
 * choice. Labels are compared as exact strings, so any label other than the two clone labels gets
 * the standard live output.
 */
#include "internal/dizezud/remaster.hpp"

#include "internal/dizezud/adapter.hpp"

namespace velmoras::dizezud {

std::vector<std::string> CLIAdapter::RemasterArgs(const RemasterMode& mode,
                                                  const std::string& workingDirectory) const {
  std::vector<std::string> args = {"remaster"};
  if (mode == ModeSystemClone) {
    args.emplace_back("--clone");
  } else if (mode == ModeEncryptedClone) {
    args.emplace_back("--crypted");
  }
  // The path option comes last whatever the mode, e.g. {"remaster", "--clone", "--path", dir}.
  args.emplace_back("--path");
  args.push_back(workingDirectory);
  return args;
}

std::string ModeDescription(const RemasterMode& mode) {
  if (mode == ModeSystemClone) return "Include users, configurations and data in an unencrypted clone.";
  if (mode == ModeEncryptedClone) {
    return "Create an encrypted clone; passphrase and parameters are requested by Dizezud.";
  }
  return "Create a clean live system without user accounts or personal data.";
}

}  // namespace velmoras::dizezud

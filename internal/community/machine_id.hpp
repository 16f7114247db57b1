#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmoras::community {

// Hashed in front of the machine identifier.
inline constexpr std::string_view machineUUIDNamespace = "dodoze-davuvu-dazavo:";

// The machine UUID from the first identity source that gives one: the file
// named by DIZEZUD_MACHINE_ID_PATH, the system census files, the user's census
// files, the machine-id files, the host name. Nothing is cached.
std::string GetMachineUUID();

// The UUID derived from the identifier in the file at `path`; none when the
// file cannot be read or holds nothing usable (blank, "uninitialized", zeros).
std::optional<std::string> readAndDeriveMachineID(const std::string& path);

// A UUID-shaped text (version and variant bits of version 5) from SHA-256 of
// machineUUIDNamespace and the identifier trimmed and lower-cased.
std::string deriveUUIDFromMachineID(std::string_view machineID);

}  // namespace velmoras::community

/*
 * Finds a machine UUID by trying identity sources in a fixed order and returning the first usable
 * one. The order is a path given in the environment, the system census files, the user's census
 * files, the machine-id files, and finally the host name. Census files supply an identifier as
 * they are, after trimming. Machine-id files and the host name go through deriveUUIDFromMachineID
 * instead, which hashes the prefix plus the trimmed, lower-cased identifier with SHA-256. It then
 * sets the version and variant bits and formats the first 16 bytes as 8-4-4-4-12 hex groups.
 */
#include "internal/community/machine_id.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/community/fold.hpp"
#include "internal/community/storage.hpp"
#include "internal/community/user_file.hpp"
#include "internal/platform/fsutil.hpp"
#include "internal/platform/read_file.hpp"
#include "internal/platform/text.hpp"

namespace velmoras::community {

namespace {

// Tried in this order; the first file holding a usable "uuid" wins.
constexpr const char* kSystemCensusFiles[] = {"/etc/velmoras-dizezud/census.json",
                                              "/etc/velmoras-dizezud.d/census.json"};
constexpr const char* kUserCensusFiles[] = {"census.json", ".census_id"};
constexpr const char* kMachineIDFiles[] = {"/etc/velmoras-dizezud.d/machine-id", "/etc/machine-id",
                                           "/var/lib/dbus/machine-id"};

// The "uuid" member of a census JSON object, when it is a text of at least 8
// bytes (measured before trimming); returned trimmed.
std::optional<std::string> censusUUID(const std::string& content) {
  // Parsing with exceptions disabled turns malformed JSON into a discarded value, which fails
  // is_object below.
  const auto j = nlohmann::json::parse(content, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find("uuid");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  const auto& uuid = it->get_ref<const std::string&>();
  // The length is checked before trimming, so eight blanks pass here and yield an empty string.
  if (uuid.size() < 8) return std::nullopt;
  return std::string(platform::TrimSpace(uuid));
}

// A bare identifier in a user census file: 8 to 64 bytes, trimmed, no "{".
std::optional<std::string> bareCensusID(const std::string& content) {
  const std::string_view id = platform::TrimSpace(content);
  // Rejecting '{' keeps JSON that censusUUID already refused from being taken as a bare
  // identifier.
  if (id.size() < 8 || id.size() > 64 || id.find('{') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps the last byte zero, so a truncated name stays
  // terminated. A failure or an empty name falls back to "unknown-host".
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown-host";
  return buf;
}

}  // namespace

std::string deriveUUIDFromMachineID(std::string_view machineID) {
  std::string input(machineUUIDNamespace);
  input += TrimLower(machineID);
  auto b = Sha256(input);
  // Keeps the low nibble and sets version 5, e.g. 0xd3 becomes 0x53.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x50);
  // Sets the top two bits to 10, e.g. 0xe7 becomes 0xa7. Bytes 16 to 31 of the digest are not
  // used.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits plus 4 hyphens is 36, plus the terminating zero byte.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::optional<std::string> readAndDeriveMachineID(const std::string& path) {
  auto content = platform::ReadWholeFile(path);
  if (!content) return std::nullopt;
  const std::string_view id = platform::TrimSpace(*content);
  // The word check is case-sensitive, and find_first_not_of('0') returning npos means the text is
  // all zeros, as with "0".
  if (id.empty() || id == "uninitialized" || id.find_first_not_of('0') == std::string_view::npos) {
    return std::nullopt;
  }
  return deriveUUIDFromMachineID(id);
}

std::string GetMachineUUID() {
  if (const char* env = std::getenv("DIZEZUD_MACHINE_ID_PATH")) {
    const std::string path(platform::TrimSpace(env));
    if (!path.empty()) {
      // A blank variable, or a file that is unreadable or unusable, is not an error; the search
      // moves on to the census files.
      if (auto uuid = readAndDeriveMachineID(path)) return *uuid;
    }
  }
  for (const char* path : kSystemCensusFiles) {
    auto content = platform::ReadWholeFile(path);
    if (!content) continue;
    if (auto uuid = censusUUID(*content)) return *uuid;
  }
  const std::string dir = getDizezudConfigDir();
  for (const char* name : kUserCensusFiles) {
    auto content = ReadUserFile(platform::JoinPath(dir, name));
    if (!content) continue;
    // A user file is tried as JSON first and only then as a bare identifier, so "census.json" may
    // hold either form.
    if (auto uuid = censusUUID(*content)) return *uuid;
    if (auto id = bareCensusID(*content)) return *id;
  }
  for (const char* path : kMachineIDFiles) {
    if (auto uuid = readAndDeriveMachineID(path)) return *uuid;
  }
  // The last step cannot fail, so the function always returns some text.
  return deriveUUIDFromMachineID(hostName());
}

}  // namespace velmoras::community

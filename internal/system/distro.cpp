/*
 * Maps os-release data to a package family and builds the shell command that runs the setup script
 * for it. The text is parsed into a key map. The ID and ID_LIKE words are checked, in that order,
 * against a fixed table, and the first known word names the family. repositoryFamily refines that
 * family for the script, and bootstrapCommand reads the real file and passes the result as a
 * positional argument.
 */
#include "internal/system/distro.hpp"

#include <map>

#include "internal/platform/read_file.hpp"
#include "internal/platform/fsutil.hpp"
#include "internal/platform/text.hpp"

namespace velmoras::system {

namespace {

// Keys and values of os-release data; a later line wins.
std::map<std::string, std::string, std::less<>> parseOSRelease(std::string_view release) {
  std::map<std::string, std::string, std::less<>> values;
  while (!release.empty()) {
    size_t nl = release.find('\n');
    std::string_view line = release.substr(0, nl);
    // A last line without a line feed is still parsed; taking it empties the view and ends the
    // loop.
    release = nl == std::string_view::npos ? std::string_view() : release.substr(nl + 1);
    size_t eq = line.find('=');
    // Lines without '=' are skipped. The key is everything before the first '=', leading blanks
    // included, so " ID" is a different key.
    if (eq == std::string_view::npos) continue;
    // Every run of quote characters of either kind is stripped from both ends, so "'debian'"
    // inside double quotes still gives debian. A trailing CR stays in the value.
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    // Assignment replaces any earlier value, so a repeated key keeps its last line.
    values[std::string(line.substr(0, eq))] = value;
  }
  return values;
}

std::string valueOf(const std::map<std::string, std::string, std::less<>>& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() ? "" : it->second;
}

// Exact, case-sensitive match against a linear table, so "Debian" gives nullptr.
const char* familyOfWord(std::string_view word) {
  static const std::pair<std::string_view, const char*> table[] = {
      {"debian", "debian"}, {"devuan", "debian"},   {"ubuntu", "ubuntu"},
      {"arch", "arch"},     {"manjaro", "arch"},    {"fedora", "fedora"},
      {"rhel", "fedora"},   {"centos", "fedora"},   {"suse", "suse"},
      {"opensuse", "suse"}, {"opensuse-leap", "suse"}, {"opensuse-tumbleweed", "suse"},
      {"alpine", "alpine"},
  };
  for (const auto& [w, family] : table) {
    if (w == word) return family;
  }
  return nullptr;
}

}  // namespace

platform::Result<std::string> distroFamily(std::string_view release) {
  auto values = parseOSRelease(release);
  const std::string id = valueOf(values, "ID");
  // ID words come first, so ID=ubuntu with ID_LIKE=debian gives ubuntu. A missing key adds nothing
  // but the blank separator.
  const std::string words = id + " " + valueOf(values, "ID_LIKE");
  for (std::string_view word : platform::Fields(words)) {
    if (const char* family = familyOfWord(word)) return family;
  }
  // Only the ID is quoted, as "" when there is none.
  return platform::Fail("Package setup is not supported on distribution " + platform::QuoteText(id));
}

platform::Result<std::string> repositoryFamily(std::string_view release) {
  auto family = distroFamily(release);
  if (!family) return family;
  const std::string id = valueOf(parseOSRelease(release), "ID");
  // Decided by the ID alone, since the table already maps manjaro to arch.
  if (id == "manjaro") return "manjaro";
  // Fedora relatives such as rocky or centos get el9, as does an unknown ID whose ID_LIKE names
  // fedora; only ID=fedora keeps fedora.
  if (*family == "fedora" && id != "fedora") return "el9";
  return family;
}

platform::Result<CommandLine> bootstrapCommand(const std::string& script, const std::string& action) {
  auto release = platform::ReadWholeFile(kOSReleasePath);
  if (!release) return platform::Fail(release.error());
  auto family = repositoryFamily(*release);
  if (!family) return platform::Fail(family.error());
  // With sh -c, the word after the script becomes $0, so inside the script the family is $1 and
  // the action is $2.
  return CommandLine{"/bin/sh", {"-c", script, "velmoras-gui-setup", *family, action}};
}

}  // namespace velmoras::system

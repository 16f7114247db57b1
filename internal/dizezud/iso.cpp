/*
 * Finds ISO images in a directory by name and file data. HasISOExtension matches the last
 * extension, folding ASCII case and the long s. NewestISO uses lstat data of matching
 * non-directory entries and returns the one modified last, no earlier than two seconds before
 * notBefore, with no upper bound. ListISOs follows links and keeps only names that resolve to
 * regular files. HumanSize formats byte counts in binary units.
 */
#include "internal/dizezud/iso.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/dizezud/adapter.hpp"
#include "internal/platform/fsutil.hpp"

namespace velmoras::dizezud {

namespace {

// duration_cast truncates the nanoseconds to the system clock's tick when that tick is coarser.
std::chrono::system_clock::time_point toTimePoint(const timespec& ts) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Consumes one character of `s` that folds to `lower`; the long s (U+017F)
// folds to s as well.
bool takeFolded(std::string_view& s, char lower) {
  if (s.empty()) return false;
  if (lower == 's' && s.starts_with("\xC5\xBF")) {
    s.remove_prefix(2);
    return true;
  }
  char c = s.front();
  // lower - ('a' - 'A') is the ASCII upper-case form, so 'i' also accepts 'I'; non-ASCII letters
  // other than the long s never match.
  if (c != lower && c != lower - ('a' - 'A')) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

bool HasISOExtension(std::string_view name) {
  // Whichever comes last, a dot or a slash, decides: in a.iso/b the slash is last, so the final
  // component has no extension.
  size_t dot = name.find_last_of("./");
  if (dot == std::string_view::npos || name[dot] != '.') return false;
  std::string_view ext = name.substr(dot + 1);
  // Each take consumes one letter; ext.empty() then rejects a longer extension such as isoo.
  return takeFolded(ext, 'i') && takeFolded(ext, 's') && takeFolded(ext, 'o') && ext.empty();
}

platform::Result<ISOArtifact> CLIAdapter::NewestISO(const std::string& root,
                                                    std::chrono::system_clock::time_point notBefore) const {
  auto entries = platform::ReadDir(root);
  if (!entries) return platform::Fail(entries.error());
  // Only times strictly before oldest are skipped, so an image exactly two seconds older than
  // notBefore still counts.
  const auto oldest = notBefore - std::chrono::seconds(2);
  std::vector<ISOArtifact> found;
  for (const auto& e : *entries) {
    // Only directories are passed over: a link or any other entry named like an
    // image counts with its own size and time.
    if (e.type == S_IFDIR || !HasISOExtension(e.name)) continue;
    const std::string path = platform::JoinPath(root, e.name);
    struct stat st;
    // lstat gives a link's own size and time, so a dangling link still counts; any lstat failure
    // ends the whole call.
    if (::lstat(path.c_str(), &st) != 0) return platform::Fail(platform::Error::FromErrno(errno, "lstat " + path));
    const auto modTime = toTimePoint(st.st_mtim);
    if (modTime < oldest) continue;
    found.push_back({.Path = path, .Size = static_cast<std::int64_t>(st.st_size), .ModTime = modTime});
  }
  if (found.empty()) return platform::Fail("no new ISO found");
  // Sorted newest first, so front() is the latest image; names play no part.
  std::sort(found.begin(), found.end(),
            [](const ISOArtifact& a, const ISOArtifact& b) { return a.ModTime > b.ModTime; });
  return found.front();
}

platform::Result<std::vector<std::string>> ListISOs(const std::string& root) {
  auto entries = platform::ReadDir(root);
  if (!entries) return platform::Fail(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!HasISOExtension(e.name)) continue;
    // Through links; what cannot be read (a dangling link) is left out.
    struct stat st;
    if (::stat(platform::JoinPath(root, e.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(e.name);
  }
  return names;
}

std::string HumanSize(std::int64_t size) {
  if (size < 1024) return std::to_string(size) + " B";
  std::int64_t value = size / 1024;
  std::int64_t div = 1024;
  int exp = 0;
  // value is the whole count in the current unit; exp stops at 5, so 'E' is the largest unit and
  // the index stays inside KMGTPE.
  while (value >= 1024 && exp < 5) {
    value /= 1024;
    div *= 1024;
    ++exp;
  }
  char buf[64];
  // The fraction uses the full size: 1048575 has value 1023, so it stays in KiB yet prints as
  // 1024.0 KiB.
  std::snprintf(buf, sizeof buf, "%.1f %ciB", static_cast<double>(size) / static_cast<double>(div), "KMGTPE"[exp]);
  return buf;
}

}  // namespace velmoras::dizezud

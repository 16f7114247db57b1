/*
 * Puts the boot entry for a selected ISO into the custom GRUB script, between start and end marker
 * lines. configureDizezudGRUB checks that the target is a regular file with well-formed markers
 * and runs the generator. It strips escape sequences from the output and requires exactly one
 * block named after the ISO's base name. That block replaces the old ones, after a reread confirms
 * the file did not change meanwhile. writeGRUBFile then stores a backup and the new text, each
 * through a renamed temporary file.
 */
#include "internal/system/grub.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "internal/platform/process.hpp"
#include "internal/platform/read_file.hpp"
#include "internal/platform/fsutil.hpp"
#include "internal/platform/text.hpp"

namespace velmoras::system {

namespace {

// A line whose trimmed text starts with kMarkerPrefix but is not an exact start or end marker at
// column 0 is an error in dizezudBlocks.
constexpr std::string_view kMarkerPrefix = "# >>> velmoras-narvels";
constexpr std::string_view kStartPrefix = "# >>> velmoras-narvels start: ";
constexpr std::string_view kEndPrefix = "# >>> velmoras-narvels end: ";
constexpr std::string_view kMarkerSuffix = " <<<";

// Colour and other escape sequences in the remaster tool's output; the log
// view keeps its own copy of the same pattern.
const RE2& ansiEscapePattern() {
  // Matches a CSI sequence: ESC [, then bytes 0x30 to 0x3F, then bytes 0x20 to 0x2F, then one
  // final byte 0x40 to 0x7E. Both "\x1b[1;32m" and "\x1b[m" are removed.
  static const RE2 pattern(R"(\x1b\[[0-?]*[ -/]*[@-~])", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);  // the output is bytes
    return o;
  }());
  return pattern;
}

// The last element of `path`, as a path's base name ("." for an empty path).
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  // After the trim, "/home/x/live.iso/" gives "live.iso", "///" gives "/", and a name without '/'
  // is returned whole.
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The text before the last '/': "/etc/grub.d/40_custom" gives "/etc/grub.d", "/x" gives "/", and a
// bare name gives ".".
std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// FromErrno adds the errno text to "op path", as in "lstat /x: No such file or directory".
platform::Error errnoError(std::string_view op, const std::string& path, int err) {
  return platform::Error::FromErrno(err, std::string(op) + " " + path);
}

// lstat does not follow a symlink, so the regular-file check refuses a symlink instead of editing
// its target.
platform::Result<struct stat> lstatFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return platform::Fail(errnoError("lstat", path, errno));
  return st;
}

constexpr std::string_view kTempPrefix = ".velmoras-grub-";

// A kill between creating a temporary file and its rename leaves it behind;
// the next edit removes such files of our own naming (prefix and digits only).
void removeLeftoverTempFiles(const std::string& dir) {
  // Best effort: an unreadable directory or a failed unlink is ignored.
  auto entries = platform::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    // Only regular files, so a symlink or directory with a matching name stays.
    if (e.type != S_IFREG || !name.starts_with(kTempPrefix)) continue;
    std::string_view digits = name.substr(kTempPrefix.size());
    // There must be at least one digit and nothing else, so ".velmoras-grub-" and
    // ".velmoras-grub-12a" stay.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    ::unlink((dir + "/" + e.name).c_str());
  }
}

}  // namespace

// Walks the text line by line. `full` counts the line feed and `line` excludes it; a last line
// without one ends at the end of the content.
platform::Result<std::vector<grubBlock>> dizezudBlocks(std::string_view content) {
  std::vector<grubBlock> blocks;
  std::optional<grubBlock> open;
  size_t offset = 0;
  while (offset < content.size()) {
    size_t nl = content.find('\n', offset);
    size_t full = (nl == std::string_view::npos ? content.size() : nl + 1) - offset;
    std::string_view line = content.substr(offset, nl == std::string_view::npos ? full : full - 1);
    const bool start = line.starts_with(kStartPrefix);
    const bool end = !start && line.starts_with(kEndPrefix);
    if (!start && !end) {
      // A marker-like line that is indented, uses another word, or lacks the blank after the colon
      // is an error, not ordinary text.
      if (platform::TrimSpace(line).starts_with(kMarkerPrefix)) {
        return platform::Fail("unrecognized Velmoras' Dizezud GRUB marker");
      }
      offset += full;
      continue;
    }
    std::string_view rest = line.substr(start ? kStartPrefix.size() : kEndPrefix.size());
    // NAME must be non-empty and the line must end exactly in " <<<". In "start:  <<<" the rest is
    // just " <<<", and a CR before the line feed also fails.
    if (rest.size() <= kMarkerSuffix.size() || !rest.ends_with(kMarkerSuffix)) {
      return platform::Fail("invalid Velmoras' Dizezud GRUB marker");
    }
    // NAME is kept verbatim, blanks included.
    std::string_view name = rest.substr(0, rest.size() - kMarkerSuffix.size());
    if (start) {
      // Blocks may not nest: a second start before an end fails.
      if (open) return platform::Fail("nested Velmoras' Dizezud GRUB markers");
      open = grubBlock{offset, 0, std::string(name)};
    } else {
      if (!open || open->name != name) return platform::Fail("unmatched Velmoras' Dizezud GRUB marker");
      // The block ends past the end line's line feed, or at the end of the content. An empty block
      // "x" without a final line feed spans 0 to 36 + 33 = 69.
      open->end = offset + full;
      blocks.push_back(std::move(*open));
      open.reset();
    }
    offset += full;
  }
  // A start that is never closed fails, so a truncated file is not read as having no blocks.
  if (open) return platform::Fail("incomplete Velmoras' Dizezud GRUB block");
  return blocks;
}

platform::Result<std::string> replaceDizezudBlocks(std::string_view content, std::string_view entry) {
  auto blocks = dizezudBlocks(content);
  if (!blocks) return platform::Fail(blocks.error());
  std::string out;
  // With no block, the entry is appended, after a line feed when the content is non-empty and
  // lacks one.
  if (blocks->empty()) {
    out = content;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += entry;
    return out;
  }
  size_t from = 0;
  for (size_t i = 0; i < blocks->size(); ++i) {
    const grubBlock& b = (*blocks)[i];
    out += content.substr(from, b.start - from);
    // Only the first block's place gets the entry. Later blocks are dropped and the text between
    // blocks is kept, so "head A mid B tail" becomes "head entry mid tail".
    if (i == 0) out += entry;
    from = b.end;
  }
  out += content.substr(from);
  return out;
}

platform::Status writeGRUBFile(const std::string& path, std::string_view data, const struct stat* info, mode_t mode) {
  // The temporary file sits beside the target, so the final rename stays on one file system.
  const std::string dir = dirName(path);
  std::random_device seed;
  std::string tmp;
  int fd = -1;
  // O_EXCL never reuses an existing file, and only EEXIST leads to another random name; any other
  // error stops at once.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = dir + "/" + std::string(kTempPrefix) + std::to_string(static_cast<uint32_t>(seed()));
    // Mode 0600 keeps the partial file private until fchmod sets the final mode.
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return errnoError("open", tmp, errno);

  // On every failure: close first, then remove the temporary file.
  bool renamed = false;
  // Cleanup holds references, so it sees fd set to -1 by the explicit close and renamed set after
  // the rename. It is built after the open, so a failed open removes nothing.
  struct Cleanup {
    int& fd;
    const std::string& tmp;
    const bool& renamed;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp, renamed};

  if (auto err = platform::WriteAll(fd, data)) return err;
  if (info != nullptr && ::fchown(fd, info->st_uid, info->st_gid) != 0) return errnoError("chown", tmp, errno);
  if (::fchmod(fd, mode) != 0) return errnoError("chmod", tmp, errno);
  // The data reaches the disk before the name is switched to it.
  if (::fsync(fd) != 0) return errnoError("sync", tmp, errno);
  // fd becomes -1 before close, so Cleanup never closes it a second time, even when close fails.
  int closing = std::exchange(fd, -1);
  if (::close(closing) != 0) return errnoError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return errnoError("rename " + tmp, path, errno);
  // After the rename the temporary name no longer exists, so nothing is left to remove.
  renamed = true;
  return std::nullopt;
}

platform::Status configureDizezudGRUB(const std::string& path, const std::string& isoPath,
                                      const EntryGenerator& generate) {
  // Runs first, so files left by an earlier killed edit are removed even when this edit then
  // fails.
  removeLeftoverTempFiles(dirName(path));
  auto info = lstatFile(path);
  if (!info) return info.error();
  // Symlinks and directories are refused, since the edit replaces the name through a rename.
  if (!S_ISREG(info->st_mode)) return platform::Error(path + " must be a regular file");

  auto old = platform::ReadWholeFile(path);
  if (!old) return old.error();
  // A broken file is reported before the remaster tool runs.
  if (auto blocks = dizezudBlocks(*old); !blocks) return blocks.error();

  auto output = generate();
  if (!output) return platform::Error::Wrap("generate ISO boot entry", output.error());
  std::string generated = std::move(*output);
  // Escape sequences wrap the marker lines, so they are removed before the markers are parsed.
  RE2::GlobalReplace(&generated, ansiEscapePattern(), "");

  auto blocks = dizezudBlocks(generated);
  if (!blocks) return blocks.error();
  // For "/home/dizezud/live.iso" only a block named "live.iso" is accepted, not the whole path.
  if (blocks->size() != 1 || blocks->front().name != baseName(isoPath)) {
    return platform::Error("Dizezud did not return exactly one marked entry for the selected ISO");
  }
  // Only the marked block is kept; progress lines outside it are dropped.
  std::string entry = generated.substr(blocks->front().start, blocks->front().end - blocks->front().start);
  // The entry gets exactly one trailing line feed, whether or not the tool printed one.
  if (entry.ends_with('\n')) entry.pop_back();
  entry += '\n';

  auto updated = replaceDizezudBlocks(*old, entry);
  if (!updated) return updated.error();

  // The tool ran for a while: an edit made meanwhile must not be overwritten.
  auto current = platform::ReadWholeFile(path);
  if (!current) return current.error();
  auto currentInfo = lstatFile(path);
  if (!currentInfo) return currentInfo.error();
  // The device and inode catch a file replaced by rename, even with identical text; the text
  // comparison catches an edit in place.
  if (currentInfo->st_dev != info->st_dev || currentInfo->st_ino != info->st_ino || *current != *old) {
    return platform::Error(path + " changed during ISO inspection; please retry");
  }

  // The backup is written first, so if it fails the file stays untouched. It keeps only the read
  // and write bits, so 0755 gives 0644.
  if (auto err = writeGRUBFile(path + kGRUBBackupSuffix, *old, &*info, info->st_mode & 0666)) return err;
  // The 0777 mask keeps the permission bits and drops setuid, setgid and sticky.
  return writeGRUBFile(path, *updated, &*info, info->st_mode & 0777);
}

platform::Status ConfigureDizezudGRUB(const std::string& dizezudPath, const std::string& isoPath) {
  // The lambda captures by reference; configureDizezudGRUB calls it before returning, while the
  // arguments still exist.
  auto generate = [&]() -> platform::Result<std::string> {
    // The tool's standard error passes straight through to ours.
    auto run = platform::RunCollect({.path = dizezudPath,
                                     .args = {"tools", "grub40", isoPath},
                                     .out = platform::Stdio::Pipe,
                                     .err = platform::Stdio::Inherit});
    // A run that could not start or be collected fails, and so does a finished run whose `exit` is
    // set.
    if (!run) return platform::Fail(run.error());
    if (run->exit) return platform::Fail(*run->exit);
    return std::move(run->out);
  };
  // Always the system's 40_custom; the tests call configureDizezudGRUB with their own path.
  return configureDizezudGRUB(kCustomGRUBPath, isoPath, generate);
}

}  // namespace velmoras::system

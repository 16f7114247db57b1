#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace velmoras::system {

inline constexpr const char* kCustomGRUBPath = "/etc/grub.d/40_custom";
inline constexpr const char* kGRUBBackupSuffix = ".velmoras-gui.bak";

// One marked block: "# >>> velmoras-narvels start: NAME <<<" to the matching
// end line. Offsets are bytes; `end` is just past the end line's line feed.
struct grubBlock {
  size_t start = 0;
  size_t end = 0;
  std::string name;
};

// Produces the remaster tool's output for the boot entry.
using EntryGenerator = std::function<platform::Result<std::string>()>;

// The GRUB configuration mode: asks `dizezudPath` ("tools grub40 ISO") for the
// ISO's boot entry and puts it into /etc/grub.d/40_custom in place of every
// marked block, keeping a backup beside it.
platform::Status ConfigureDizezudGRUB(const std::string& dizezudPath, const std::string& isoPath);

// ConfigureDizezudGRUB on any file, with the tool's run given as `generate`.
platform::Status configureDizezudGRUB(const std::string& path, const std::string& isoPath,
                                      const EntryGenerator& generate);

// The marked blocks of `content` in text order, or a marker error.
platform::Result<std::vector<grubBlock>> dizezudBlocks(std::string_view content);

// `content` with its marked blocks replaced by `entry`, standing where the first
// block stood; appended on a line of its own when there is no block.
platform::Result<std::string> replaceDizezudBlocks(std::string_view content, std::string_view entry);

// Replaces `path` atomically with `data`: a temporary file beside it, with the
// owner of `info` (when given) and `mode`, flushed, then renamed over it.
platform::Status writeGRUBFile(const std::string& path, std::string_view data, const struct stat* info, mode_t mode);

}  // namespace velmoras::system

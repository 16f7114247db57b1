#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace velmoras::system {

// Whether the machine started through GRUB; when not, the sentence the GUI
// shows in place of the boot action.
struct GRUBBootStatus {
  bool Detected = false;
  std::string Reason;  // empty when Detected
};

inline constexpr const char* kBootParamsPath = "/sys/kernel/boot_params/data";
inline constexpr const char* kLoaderInfoPath =
    "/sys/firmware/efi/efivars/LoaderInfo-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f";

// Reads a whole file; the seam through which detection sees the system.
using FileReader = std::function<platform::Result<std::string>(const std::string& path)>;

// Decides from the kernel's boot parameters and the EFI LoaderInfo variable.
// Never fails.
GRUBBootStatus DetectGRUBBoot();

// DetectGRUBBoot with every file read through `readFile`.
GRUBBootStatus detectGRUBBoot(const FileReader& readFile);

// The loader text of an efivarfs LoaderInfo file (attributes, then NUL-ended
// UTF-16LE), trimmed; empty when the data is unusable.
std::string decodeLoaderInfo(std::string_view data);

}  // namespace velmoras::system

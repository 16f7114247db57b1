#pragma once

#include <string>

namespace velmoras::system {

// Whether the machine started through GRUB, and if not, why (for the user).
struct GRUBBootStatus {
  bool Detected = false;
  std::string Reason;
};

GRUBBootStatus DetectGRUBBoot();

}  // namespace velmoras::system

#pragma once

#include <string>

namespace velmoras::dizezud {

// The remaster mode: exactly the label of the mode choice.
using RemasterMode = std::string;

inline const RemasterMode ModeStandardLive{"Standard live"};
inline const RemasterMode ModeSystemClone{"System clone"};
inline const RemasterMode ModeEncryptedClone{"Encrypted clone"};

// The text shown under the mode choice.
std::string ModeDescription(const RemasterMode& mode);

}  // namespace velmoras::dizezud

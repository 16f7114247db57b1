#pragma once

#include <QString>
#include <array>
#include <string>
#include <string_view>

namespace velmoras::ui {

// The version of this program, and who wrote it (shown by About).
inline constexpr char guiVersion[] = "v26.11.1";
inline constexpr char Author[] = "The Velmoras GUI developers";

// One scale of the View menu.
struct scalePreset {
  const char* Label;
  float Scale;
};

inline constexpr std::array<scalePreset, 7> scalePresets{{
    {"Small (85%)", 0.85f},
    {"Default (100%)", 1.00f},
    {"Medium (115%)", 1.15f},
    {"Large (130%)", 1.30f},
    {"Very Large (150%)", 1.50f},
    {"Extra Large (175%)", 1.75f},
    {"Huge (200%)", 2.00f},
}};

// Whether a preset carries the check mark at `current`.
bool presetChecked(float current, float preset);

// `version`, or the release version when it is empty or "devel".
std::string GetGUIVersion(std::string_view version = guiVersion);

// The About dialog's text for this program's version and the remaster tool's.
QString aboutText(std::string_view version, const std::string& toolVersion);

}  // namespace velmoras::ui

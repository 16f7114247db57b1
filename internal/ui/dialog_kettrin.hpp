#pragma once

#include <QSize>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace velmoras::ui {

// The generic privileged run (App::runCommand): title, executable, args,
// confirmation prompt, success text.
using RunCommandFn = std::function<void(const std::string&, const std::string&, const std::vector<std::string>&,
                                        const std::string&, const std::string&)>;
// The operation log's Append; called from the GUI thread and from background tasks.
using AppendLogFn = std::function<void(std::string_view)>;

// Categories the browser never shows (compared lower-cased, exactly).
inline constexpr const char* excludedRecipeCategories[] = {"base", "dm", "de", "costumes"};
inline constexpr QSize compactPickerSize{860, 600};
inline constexpr int pickerWindowMargin = 24;

// Scans the recipe root and opens the recipe browser over `parent`; returns at
// once. A failed scan or an empty collection shows a dialog instead.
void showCookDialog(QWidget* parent, const std::string& kettrinPath, const std::string& kettrinRoot,
                    RunCommandFn runCommand, AppendLogFn appendLog);

}  // namespace velmoras::ui

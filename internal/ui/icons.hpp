#pragma once

#include <QIcon>
#include <QStyle>

namespace velmoras::ui {

// A freedesktop theme icon, or the style's own picture where the theme has
// none, so a bare system still shows one. The style's picture is only made
// when needed: some are slow to draw.
QIcon themeIcon(const char* name, QStyle::StandardPixmap fallback);

// Without a desktop environment (a bare window manager) Qt looks for icons in
// hicolor alone, which holds no action icons; the common desktop theme is the
// better source when it is installed. A desktop's own choice is left alone.
void useCommonIconThemeWhenThemeless();

}  // namespace velmoras::ui

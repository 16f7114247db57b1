/*
 * Picks icons from the icon theme, falling back to the style's standard picture, and switches a
 * themeless session to Adwaita when any theme search path holds it.
 */
#include "internal/ui/icons.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QString>

namespace velmoras::ui {

QIcon themeIcon(const char* name, QStyle::StandardPixmap fallback) {
  const QString themed = QString::fromLatin1(name);
  if (QIcon::hasThemeIcon(themed)) return QIcon::fromTheme(themed);
  return QApplication::style()->standardIcon(fallback);
}

void useCommonIconThemeWhenThemeless() {
  const QString theme = QIcon::themeName();
  // An empty theme name or hicolor counts as themeless; any other name is kept as it is.
  if (!theme.isEmpty() && theme != QLatin1String("hicolor")) return;
  for (const QString& dir : QIcon::themeSearchPaths()) {
    if (QFileInfo::exists(dir + QStringLiteral("/Adwaita/index.theme"))) {
      QIcon::setThemeName(QStringLiteral("Adwaita"));
      return;
    }
  }
}

}  // namespace velmoras::ui

#include "internal/ui/theme.hpp"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>

#include "internal/platform/deployment.hpp"
#include "internal/platform/fsutil.hpp"
#include "internal/system/home_fs.hpp"
#include "internal/system/user.hpp"

namespace velmoras::ui {

float clampScale(float scale) {
  if (scale < kMinScale) return kMinScale;
  if (scale > kMaxScale) return kMaxScale;
  // std::round rounds halves away from zero.
  return static_cast<float>(std::round(static_cast<double>(scale) * 100.0) / 100.0);
}

scaledTheme::scaledTheme(const QString& baseKey, float scale, const QFont& baseFont)
    : QProxyStyle(baseKey), scale_(scale), baseFont_(baseFont) {}

int scaledTheme::scaled(int size) const {
  // Negative values are "not set" markers, not sizes.
  if (size <= 0) return size;
  return static_cast<int>(std::lround(static_cast<float>(size) * scale_));
}

int scaledTheme::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  return scaled(QProxyStyle::pixelMetric(metric, option, widget));
}

int scaledTheme::layoutSpacing(QSizePolicy::ControlType control1, QSizePolicy::ControlType control2,
                               Qt::Orientation orientation, const QStyleOption* option, const QWidget* widget) const {
  return scaled(QProxyStyle::layoutSpacing(control1, control2, orientation, option, widget));
}

QFont scaledTheme::scaledFont() const {
  QFont font = baseFont_;
  if (font.pointSizeF() > 0) {
    font.setPointSizeF(font.pointSizeF() * static_cast<double>(scale_));
  } else if (font.pixelSize() > 0) {
    font.setPixelSize(static_cast<int>(std::lround(font.pixelSize() * static_cast<double>(scale_))));
  }
  return font;
}

scaledTheme* newScaledTheme(const QStyle* base, float scale) {
  if (base == nullptr) base = QApplication::style();
  QFont baseFont = QApplication::font();
  while (const auto* wrapper = dynamic_cast<const scaledTheme*>(base)) {
    baseFont = wrapper->baseFont();
    base = wrapper->baseStyle();
  }
  return new scaledTheme(base->name(), clampScale(scale), baseFont);
}

void installScaledTheme(float scale) {
  scaledTheme* theme = newScaledTheme(QApplication::style(), scale);
  const QFont font = theme->scaledFont();
  QApplication::setStyle(theme);  // takes it over and deletes the one before
  QApplication::setFont(font);
}

float storedScale() {
  bool ok = false;
  const double stored = QSettings().value(QString::fromLatin1(kFontScaleKey), 1.0).toDouble(&ok);
  if (!ok || !std::isfinite(stored)) return 1.0f;
  // Bounded before narrowing: a double beyond float's range has no float value.
  return clampScale(static_cast<float>(std::clamp(stored, 0.0, 10.0)));
}

void storeScale(float scale) {
  // QSettings opens the file itself and would follow a link planted in the
  // user's directory. It edits a private copy instead, and the safe writer
  // puts the result in place.
  const QString target = QSettings().fileName();
  QTemporaryDir work;
  if (!work.isValid()) return;
  const QString copy = work.filePath(QStringLiteral("preferences.conf"));
  if (auto old = system::ReadFileSafe(target.toStdString())) {
    QFile f(copy);
    if (!f.open(QIODevice::WriteOnly) || f.write(old->data(), static_cast<qint64>(old->size())) < 0) return;
  }
  {
    QSettings edit(copy, QSettings::IniFormat);
    edit.setValue(QString::fromLatin1(kFontScaleKey), static_cast<double>(scale));
    edit.sync();
    if (edit.status() != QSettings::NoError) return;
  }
  QFile edited(copy);
  if (!edited.open(QIODevice::ReadOnly)) return;
  const QByteArray data = edited.readAll();
  const std::string dir = QFileInfo(target).absolutePath().toStdString();
  if (!system::OpenDirSafe(dir, /*create=*/true)) return;
  (void)system::WriteFileAtomic(target.toStdString(), std::string_view(data.constData(), data.size()), 0600);
}

void handBackPreferences() {
  // The preference store may have been written as root.
  (void)system::FixPathOwnership(platform::JoinPath(system::GetUserConfigDir(), deployment::kAppID));
}

}  // namespace velmoras::ui

#include "internal/ui/theme.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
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

int scaledTheme::scaledSize(int size) const {
  // Negative values are "not set" markers, not sizes.
  if (size <= 0) return size;
  return static_cast<int>(std::lround(static_cast<float>(size) * scale_));
}

namespace {

// How deep this thread is inside a size query of the base style. The base
// style asks its proxy (this style) for the sizes it derives others from; those
// inner answers stay unscaled, so the outer answer is scaled exactly once.
thread_local int baseDepth = 0;

template <class Query>
int scaledOnce(const scaledTheme& theme, Query query) {
  if (baseDepth > 0) return query();
  ++baseDepth;
  const int size = query();
  --baseDepth;
  return theme.scaledSize(size);
}

}  // namespace

int scaledTheme::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  return scaledOnce(*this, [&] { return QProxyStyle::pixelMetric(metric, option, widget); });
}

int scaledTheme::layoutSpacing(QSizePolicy::ControlType control1, QSizePolicy::ControlType control2,
                               Qt::Orientation orientation, const QStyleOption* option, const QWidget* widget) const {
  return scaledOnce(*this,
                    [&] { return QProxyStyle::layoutSpacing(control1, control2, orientation, option, widget); });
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

namespace {

// The preference store holds a few short values; anything larger is not it.
constexpr size_t kPreferencesLimit = 64u << 10;

// The preference store's file, where QSettings keeps it on Unix. QSettings
// itself is never pointed at it: it follows a link there, blocks on a FIFO
// and reads any size.
QString preferencesFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
         QCoreApplication::organizationName() + QLatin1Char('/') + QCoreApplication::applicationName() +
         QStringLiteral(".conf");
}

// A private copy of the preference store for QSettings to read and edit. It
// starts empty when the store is missing or is not a plain file within the
// limit.
class PrivateCopy {
 public:
  PrivateCopy() {
    if (!work_.isValid()) return;
    path_ = work_.filePath(QStringLiteral("preferences.conf"));
    QFile f(path_);
    if (!f.open(QIODevice::WriteOnly)) return;
    if (auto old = system::ReadFileSafe(preferencesFile().toStdString(), kPreferencesLimit)) {
      if (f.write(old->data(), static_cast<qint64>(old->size())) != static_cast<qint64>(old->size())) return;
    }
    ok_ = f.flush();
  }
  bool ok() const { return ok_; }
  const QString& path() const { return path_; }

 private:
  QTemporaryDir work_;
  QString path_;
  bool ok_ = false;
};

}  // namespace

QVariant storedPreference(const char* key) {
  PrivateCopy copy;
  if (!copy.ok()) return {};
  return QSettings(copy.path(), QSettings::IniFormat).value(QString::fromLatin1(key));
}

float storedScale() {
  const QVariant value = storedPreference(kFontScaleKey);
  bool ok = false;
  const double stored = value.isValid() ? value.toDouble(&ok) : 1.0;
  if (!ok || !std::isfinite(stored)) return 1.0f;
  // Bounded before narrowing: a double beyond float's range has no float value.
  return clampScale(static_cast<float>(std::clamp(stored, 0.0, 10.0)));
}

void storeScale(float scale) {
  // QSettings edits the private copy, and the safe writer puts the result in
  // place.
  PrivateCopy copy;
  if (!copy.ok()) return;
  {
    QSettings edit(copy.path(), QSettings::IniFormat);
    edit.setValue(QString::fromLatin1(kFontScaleKey), static_cast<double>(scale));
    edit.sync();
    if (edit.status() != QSettings::NoError) return;
  }
  QFile edited(copy.path());
  if (!edited.open(QIODevice::ReadOnly)) return;
  const QByteArray data = edited.readAll();
  const std::string target = preferencesFile().toStdString();
  const std::string dir = QFileInfo(QString::fromStdString(target)).absolutePath().toStdString();
  if (!system::OpenDirSafe(dir, /*create=*/true)) return;
  (void)system::WriteFileAtomic(target, std::string_view(data.constData(), data.size()), 0600);
}

void handBackPreferences() {
  // The preference store may have been written as root.
  (void)system::FixPathOwnership(platform::JoinPath(system::GetUserConfigDir(), deployment::kAppID));
}

}  // namespace velmoras::ui

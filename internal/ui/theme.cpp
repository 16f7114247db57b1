#include "internal/ui/theme.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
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

// The preference store's file, where QSettings keeps it on Unix. QSettings
// itself is never pointed at it: it follows a link there as root, blocks on a
// FIFO and reads any size.
QString preferencesFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
         QCoreApplication::organizationName() + QLatin1Char('/') + QCoreApplication::applicationName() +
         QStringLiteral(".conf");
}

// A private copy of the preference store for QSettings to read. It starts
// empty when the store is missing or could not be read whole; only a store
// that was read whole, or is missing, may be rewritten.
class PrivateCopy {
 public:
  // The store holds a few short values: the reader's cap of 1 MiB is far
  // beyond any real one.
  PrivateCopy() : file_(system::ReadUserFile(preferencesFile().toStdString())) {
    if (!work_.isValid()) return;
    path_ = work_.filePath(QStringLiteral("preferences.conf"));
    if (file_ && file_->content) text_ = QByteArray::fromStdString(*file_->content);
    ok_ = writeFile(path_, text_);
  }
  bool ok() const { return ok_; }
  const QString& path() const { return path_; }
  // The store as read, when a rewrite of it loses nothing; null otherwise.
  const system::UserFile* rewritable() const { return ok_ && file_ ? &*file_ : nullptr; }
  const QByteArray& text() const { return text_; }
  // A second file beside the copy.
  QString scratch() const { return work_.filePath(QStringLiteral("edited.conf")); }

  static bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size() && f.flush();
  }

 private:
  platform::Result<system::UserFile> file_;
  QTemporaryDir work_;
  QString path_;
  QByteArray text_;
  bool ok_ = false;
};

// Whether `body` (a line without its end) goes on in the next line: it ends
// in a backslash that no other backslash escapes.
bool continuesOnNextLine(const QByteArray& body) {
  qsizetype n = 0;
  while (n < body.size() && body[body.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// `text` with `key` of the top-level group set to `value`: the lines that
// hold it now are replaced where they stand, else one line goes first. Every
// other line stays as it was, so comments and empty groups are kept too.
QByteArray withTopLevelKey(const QByteArray& text, const QByteArray& key, const QByteArray& value) {
  QByteArray out;
  bool topLevel = true, continued = false, dropping = false, done = false;
  for (qsizetype pos = 0; pos < text.size();) {
    const qsizetype eol = text.indexOf('\n', pos);
    const qsizetype next = eol < 0 ? text.size() : eol + 1;
    const QByteArray line = text.mid(pos, next - pos);
    pos = next;
    QByteArray body = line;
    while (body.endsWith('\n') || body.endsWith('\r')) body.chop(1);
    const bool part = continued;
    continued = continuesOnNextLine(body);
    if (part) {
      // The rest of a value: gone with the line it belongs to when replaced.
      if (!dropping) out += line;
      continue;
    }
    dropping = false;
    const QByteArray trimmed = body.trimmed();
    if (trimmed.startsWith('[')) {
      const qsizetype close = trimmed.indexOf(']');
      const QByteArray name = trimmed.mid(1, close < 0 ? -1 : close - 1);
      // QSettings reads "[General]" as the top level, in any letter case.
      topLevel = name.compare("general", Qt::CaseInsensitive) == 0;
    } else if (const qsizetype eq = body.indexOf('='); topLevel && eq >= 0 && body.left(eq).trimmed() == key) {
      out += key + '=' + value + line.mid(body.size());
      dropping = continued;
      done = true;
      continue;
    }
    out += line;
  }
  if (!done) out.prepend(key + '=' + value + '\n');
  return out;
}

// Whether the store at `after` holds every key of the one at `before` with its
// value, and `key` with `value`, and nothing else.
bool onlyKeyChanged(const QString& before, const QString& after, const QString& key, const QVariant& value) {
  QSettings old(before, QSettings::IniFormat), now(after, QSettings::IniFormat);
  if (now.status() != old.status()) return false;
  QStringList oldKeys = old.allKeys(), newKeys = now.allKeys();
  if (!oldKeys.contains(key)) oldKeys.append(key);
  oldKeys.sort();
  newKeys.sort();
  if (oldKeys != newKeys) return false;
  for (const QString& k : newKeys) {
    if (now.value(k) != (k == key ? value : old.value(k))) return false;
  }
  return true;
}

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
  // A store that was not read whole is left as it is: the scale then holds
  // for this run only.
  PrivateCopy copy;
  const system::UserFile* file = copy.rewritable();
  if (file == nullptr) return;
  // The one line is edited in the text, and QSettings confirms that nothing
  // else changed; QSettings itself would drop comments, empty groups and
  // lines it cannot parse.
  const QString text = QString::number(static_cast<double>(scale), 'g', QLocale::FloatingPointShortest);
  const QByteArray edited = withTopLevelKey(copy.text(), QByteArray(kFontScaleKey), text.toLatin1());
  // The reader would refuse a store past its cap, and every preference would
  // then read as its default.
  if (static_cast<size_t>(edited.size()) > system::kUserFileLimit) return;
  if (!PrivateCopy::writeFile(copy.scratch(), edited)) return;
  if (!onlyKeyChanged(copy.path(), copy.scratch(), QString::fromLatin1(kFontScaleKey), text)) return;

  const std::string dir = QFileInfo(QString::fromStdString(file->target)).absolutePath().toStdString();
  if (!system::OpenDirSafe(dir, /*create=*/true)) return;
  const mode_t mode = system::ExistingFileMode(file->target).value_or(0600);
  (void)system::WriteFileAtomic(file->target, std::string_view(edited.constData(), edited.size()), mode);
}

void handBackPreferences() {
  // The preference store may have been written as root.
  (void)system::FixPathOwnership(platform::JoinPath(system::GetUserConfigDir(), deployment::kAppID));
}

}  // namespace velmoras::ui

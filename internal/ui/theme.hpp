#pragma once

#include <QFont>
#include <QProxyStyle>
#include <QVariant>

// The interface scale: one number that multiplies every size of the style
// (icons, margins, spacing, indicators, separators) and the application font.
namespace velmoras::ui {

inline constexpr float kMinScale = 0.8f;
inline constexpr float kMaxScale = 2.5f;
// The preference that carries the scale into the next start.
inline constexpr char kFontScaleKey[] = "ui.font_scale";

// Limits `scale` to 0.8..2.5 and rounds it to two decimals.
float clampScale(float scale);

// A style that is another style with every pixel metric multiplied by
// `scale`; it also knows the unscaled application font, so the font can be
// scaled by the same factor.
class scaledTheme : public QProxyStyle {
 public:
  // The base style is made afresh from `baseKey` and owned by this one.
  scaledTheme(const QString& baseKey, float scale, const QFont& baseFont);

  float scale() const { return scale_; }
  // The application font before any scaling.
  const QFont& baseFont() const { return baseFont_; }
  // The application font that goes with this style.
  QFont scaledFont() const;

  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  int layoutSpacing(QSizePolicy::ControlType control1, QSizePolicy::ControlType control2, Qt::Orientation orientation,
                    const QStyleOption* option = nullptr, const QWidget* widget = nullptr) const override;

  // `size` times the scale; negative values (markers, not sizes) unchanged.
  int scaledSize(int size) const;

 private:
  float scale_;
  QFont baseFont_;
};

// A new scaled style over `base` (the application's style when null). A
// scaled `base` is looked through to the style it wraps, so scaled styles
// never nest and sizes are multiplied once.
scaledTheme* newScaledTheme(const QStyle* base, float scale);

// Installs `newScaledTheme` over the application's style, with the
// application font scaled to match.
void installScaledTheme(float scale);

// The value stored under `key` in the application's preference store; an
// invalid value when there is none. The file is read as system::ReadUserFile
// reads the user's files (as root no link is followed; without root the
// user's own link is; never anything but a plain file of modest size), and a
// file that is not read counts as holding nothing.
QVariant storedPreference(const char* key);

// The stored scale, through clampScale; 1.0 when none (or no number) is stored.
float storedScale();

// Stores `scale` in the application's preference store: its one line is
// edited and the file replaced atomically through the safe home-directory
// writer (without root, the file a link there leads to), every other line
// kept. A store that was not read whole, whose other keys the edit would
// change, or that the edit would take past the reader's cap, is left as it is.
void storeScale(float scale);

// Hands the preference store's directory (below the target user's
// configuration directory) to the target user; failures are ignored.
void handBackPreferences();

}  // namespace velmoras::ui

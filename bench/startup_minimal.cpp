// The yardstick: the least a Qt Widgets program does to show a window. It has
// the application's window size: 900 x 700 times VELMORAS_BENCH_SCALE (the
// stored interface scale the application is measured at; 1 when unset).
#include <QApplication>
#include <QLabel>
#include <cmath>
#include <cstdlib>

#include "bench/shown_hook.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const char* scaleText = std::getenv("VELMORAS_BENCH_SCALE");
  const double scale = std::max(1.0, scaleText != nullptr ? std::atof(scaleText) : 1.0);
  QLabel window(QStringLiteral("Velmoras GUI"));
  window.resize(static_cast<int>(std::lround(900 * scale)), static_cast<int>(std::lround(700 * scale)));
  velmoras::bench::exitWhenShown(&window);
  window.show();
  return QApplication::exec();
}

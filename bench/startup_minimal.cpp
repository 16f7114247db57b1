// The yardstick: the least a Qt Widgets program does to show a window.
#include <QApplication>
#include <QLabel>

#include "bench/shown_hook.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel window(QStringLiteral("Velmoras GUI"));
  window.resize(900, 700);
  velmoras::bench::exitWhenShown(&window);
  window.show();
  return QApplication::exec();
}

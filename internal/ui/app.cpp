#include "internal/ui/app.hpp"

#include <QApplication>
#include <QMainWindow>

namespace velmoras::ui {

void Run(int& argc, char** argv, const QByteArray&) {
  QApplication app(argc, argv);
  QMainWindow win;
  win.setWindowTitle(QStringLiteral("Velmoras GUI"));
  win.resize(900, 700);
  win.show();
  app.exec();
}

}  // namespace velmoras::ui

// The application's start-up as Run does it, up to its window being shown.
#include <QApplication>
#include <QByteArray>
#include <QFile>

#include "bench/shown_hook.hpp"
#include "internal/platform/deployment.hpp"
#include "internal/system/user.hpp"
#include "internal/ui/app.hpp"

int main(int argc, char** argv) {
  velmoras::system::SetupUserEnvironment();
  QApplication::setOrganizationName(QString::fromLatin1(velmoras::deployment::kAppID));
  QApplication::setApplicationName(QString::fromLatin1(velmoras::deployment::kAppName));
  QApplication::setDesktopFileName(QString::fromLatin1(velmoras::deployment::kAppID));
  QApplication guiApp(argc, argv);
  QFile icon(QStringLiteral(":/velmoras-gui.svg"));
  QByteArray svg = icon.open(QIODevice::ReadOnly) ? icon.readAll() : QByteArray();
  auto app = velmoras::ui::buildApp(&guiApp, svg);
  velmoras::bench::exitWhenShown(app->win);
  app->win->show();
  return QApplication::exec();
}

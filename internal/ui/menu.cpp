#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "internal/ui/app.hpp"

namespace velmoras::ui {

void App::setupMenusAndShortcuts() {
  QMenuBar* bar = win->menuBar();

  QMenu* file = bar->addMenu(QStringLiteral("File"));
  createISOMenuItem = file->addAction(QStringLiteral("Create ISO"));
  createISOMenuItem->setObjectName(QStringLiteral("createISOMenuItem"));
  QObject::connect(createISOMenuItem, &QAction::triggered, win, [this] {
    setExplanation(QString::fromUtf8(kCreateISOTapText));
    createISO();
  });
  file->addSeparator();
  QAction* quitItem = file->addAction(QStringLiteral("Quit"));
  quitItem->setObjectName(QStringLiteral("quitMenuItem"));
  QObject::connect(quitItem, &QAction::triggered, win, [this] { quit(); });

  QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
  QAction* install = edit->addAction(QStringLiteral("Install Velmoras Tools"));
  install->setObjectName(QStringLiteral("installToolsMenuItem"));
  QObject::connect(install, &QAction::triggered, win, [this] { repoAction("add"); });
  QAction* skel = edit->addAction(QStringLiteral("Update /etc/skel"));
  skel->setObjectName(QStringLiteral("skelMenuItem"));
  QObject::connect(skel, &QAction::triggered, win, [this] { skelAction(); });
}

}  // namespace velmoras::ui

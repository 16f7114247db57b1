#include "internal/ui/app.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTabWidget>
#include <QTimer>

#include "internal/platform/process.hpp"
#include "internal/ui/tab_remaster.hpp"
#include "internal/ui/toolbar.hpp"
#include "tests/support/support.hpp"

namespace velmoras::ui {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WaitUntil;

QMessageBox* openMessageBox(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box != nullptr && box->isVisible() && box->windowTitle() == title) return box;
  }
  return nullptr;
}

void closeMessageBoxes() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) box->reject();
  }
  QApplication::processEvents();
}

// A PATH holding only a stand-in remaster tool (or nothing).
struct ToolPath {
  explicit ToolPath(bool withTool) {
    if (withTool) testsupport::WriteScript(dir / "dizezud", "echo 'dizezud 9.9'\n");
  }
  TempDir dir;
  ScopedEnv path{"PATH", dir.Path() + ":/usr/bin:/bin"};
};

TEST(AppTest, WindowWithToolPresent) {
  ToolPath tool(true);
  auto app = buildApp(qApp, QByteArray());
  EXPECT_EQ(app->win->windowTitle(), "Velmoras GUI");
  EXPECT_EQ(app->win->size(), QSize(900, 700));
  ASSERT_EQ(app->mainTabs->count(), 2);
  EXPECT_EQ(app->mainTabs->tabText(0), "Remaster");
  EXPECT_EQ(app->mainTabs->tabText(1), "Community");
  EXPECT_EQ(app->dizezudVersion, "dizezud 9.9");
  EXPECT_TRUE(app->toolPresent());
  EXPECT_EQ(app->explanationLabel->text(), "Select or hover over an action to view its description.");
  EXPECT_EQ(app->mode->Selected(), "Standard live");
  EXPECT_TRUE(app->result->text().isEmpty());

  // Every operation control follows the tool and the boot loader.
  for (bool grub : {false, true}) {
    app->grubBoot.Detected = grub;
    app->setButtonsEnabled(true);
    EXPECT_TRUE(app->tbCreateISO->isEnabled());
    EXPECT_TRUE(app->tbKill->isEnabled());
    EXPECT_TRUE(app->tbClean->isEnabled());
    EXPECT_TRUE(app->tbCook->isEnabled());
    EXPECT_TRUE(app->mode->isEnabled());
    EXPECT_EQ(app->tbGrub->isEnabled(), grub);
    app->setButtonsEnabled(false);
    for (QWidget* w : std::initializer_list<QWidget*>{app->tbCreateISO, app->tbKill, app->tbClean, app->tbCook,
                                                      app->tbGrub, app->mode}) {
      EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    }
    EXPECT_TRUE(app->tbDocs->isEnabled());
    EXPECT_TRUE(app->tbQuit->isEnabled());
  }
  QApplication::processEvents();
  EXPECT_EQ(openMessageBox("velmoras-narvels CLI not found"), nullptr);
}

TEST(AppTest, MissingToolDisablesControlsAndOffersInstall) {
  ToolPath tool(false);
  auto app = buildApp(qApp, QByteArray());
  EXPECT_FALSE(app->toolPresent());
  EXPECT_TRUE(app->dizezudPath.empty());
  EXPECT_EQ(app->result->text().toStdString(), kMissingToolText);
  for (QWidget* w : std::initializer_list<QWidget*>{app->tbCreateISO, app->tbKill, app->tbClean, app->tbCook,
                                                    app->tbGrub, app->mode}) {
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  }
  EXPECT_TRUE(app->mainTabs->widget(1)->isEnabled());
  app->win->show();
  QMessageBox* offer = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (offer = openMessageBox("velmoras-narvels CLI not found")) != nullptr; }));
  EXPECT_EQ(offer->text().toStdString(),
            std::string(kMissingToolText) + "\n\nWould you like to install Velmoras Tools now?");
  closeMessageBoxes();
}

TEST(AppTest, QuitIsRefusedWhileBusyAndWorksAfter) {
  ToolPath tool(true);
  auto app = buildApp(qApp, QByteArray());
  app->win->show();
  {
    std::lock_guard lock(app->busyMu);
    app->isBusy = true;
  }
  // The window's close button, Exit and quit() alike.
  app->win->close();
  EXPECT_TRUE(app->win->isVisible());
  QMessageBox* refusal = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (refusal = openMessageBox("Operation in progress")) != nullptr; }));
  EXPECT_EQ(refusal->text(), "Please wait until the current operation finishes before closing Velmoras GUI.");
  closeMessageBoxes();
  app->tbQuit->click();
  EXPECT_NE(openMessageBox("Operation in progress"), nullptr);
  closeMessageBoxes();

  {
    std::lock_guard lock(app->busyMu);
    app->isBusy = false;
  }
  bool loopEnded = false;
  QTimer::singleShot(0, app->win, [&] { app->win->close(); });
  QTimer::singleShot(10000, app->win, [] { QApplication::exit(99); });  // guard against a hang
  int rc = QApplication::exec();
  loopEnded = true;
  EXPECT_TRUE(loopEnded);
  EXPECT_EQ(rc, 0);
}

TEST(AppTest, WindowSizeFollowsTheScale) {
  struct Case {
    float scale;
    QSize want;
  } cases[] = {{1.0f, {900, 700}}, {0.8f, {900, 700}}, {2.0f, {1800, 1400}}, {1.25f, {1125, 875}}, {1.5f, {1350, 1050}}};
  for (const auto& c : cases) EXPECT_EQ(windowSizeForScale(c.scale), c.want) << c.scale;
}

TEST(AppTest, TopBarLiesOverTheTabStripCorner) {
  QWidget area;
  auto* layout = new topBarTabsLayout(&area);
  auto* tabs = new QWidget;
  tabs->setMinimumSize(300, 200);
  auto* buttons = new QWidget;
  buttons->setMinimumSize(120, 30);
  layout->addWidget(tabs);
  EXPECT_EQ(layout->minimumSize(), QSize(300, 200));
  layout->setGeometry(QRect(0, 0, 640, 480));
  EXPECT_EQ(tabs->geometry(), QRect(0, 0, 640, 480));
  layout->addWidget(buttons);
  layout->setGeometry(QRect(0, 0, 640, 480));
  EXPECT_EQ(tabs->geometry(), QRect(0, 0, 640, 480));
  EXPECT_EQ(buttons->geometry(), QRect(520, 0, 120, 30));
  buttons->setMinimumSize(400, 30);
  EXPECT_EQ(layout->minimumSize(), QSize(400, 200));  // the larger of each, not the sum
}

}  // namespace
}  // namespace velmoras::ui

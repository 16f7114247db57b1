#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <string>

#include "internal/ui/app.hpp"
#include "internal/ui/dialogs.hpp"
#include "internal/ui/tab_remaster.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/widgets.hpp"

namespace velmoras::ui {
namespace {

using testsupport::AppHarness;

[[maybe_unused]] auto* const privateSettings =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateSettings("menu-test"));

// Each menu of the menu bar with its items; a separator is "-".
std::vector<std::pair<QString, QStringList>> menus(App& app) {
  std::vector<std::pair<QString, QStringList>> got;
  for (QAction* m : app.win->menuBar()->actions()) {
    QStringList items;
    for (QAction* a : m->menu()->actions()) items << (a->isSeparator() ? QStringLiteral("-") : a->text());
    got.emplace_back(m->text(), items);
  }
  return got;
}

TEST(MenuTest, FileAndEditMenus) {
  for (bool withTool : {true, false}) {
    SCOPED_TRACE(withTool ? "tool present" : "tool missing");
    AppHarness h(withTool);
    EXPECT_EQ(menus(*h.app), (std::vector<std::pair<QString, QStringList>>{
                                 {"File", {"Create ISO", "-", "Quit"}},
                                 {"Edit", {"Install Velmoras Tools", "Update /etc/skel"}},
                             }));
    ASSERT_NE(h.app->createISOMenuItem, nullptr);
    EXPECT_EQ(h.app->createISOMenuItem->text(), "Create ISO");
    EXPECT_EQ(h.app->createISOMenuItem->isEnabled(), withTool);
    // The other items stay usable; their actions do their own checks.
    for (const char* name : {"quitMenuItem", "installToolsMenuItem", "skelMenuItem"}) {
      EXPECT_TRUE(h.app->win->findChild<QAction*>(name)->isEnabled()) << name;
    }
    h.app->setButtonsEnabled(false);
    EXPECT_FALSE(h.app->createISOMenuItem->isEnabled());
    h.app->setButtonsEnabled(true);
    EXPECT_EQ(h.app->createISOMenuItem->isEnabled(), withTool);
    EXPECT_TRUE(h.app->win->findChild<QAction*>("skelMenuItem")->isEnabled());
  }
}

TEST(MenuTest, CreateISOExplainsItselfAndStarts) {
  AppHarness h;
  h.app->mode->SetSelected("Encrypted clone");
  h.app->createISOMenuItem->trigger();
  EXPECT_NE(testsupport::ShownOne("encryptedCloneDialog"), nullptr);
  EXPECT_EQ(h.Explanation(), "Create ISO: Remastering running system into a live ISO…");
}

}  // namespace
}  // namespace velmoras::ui

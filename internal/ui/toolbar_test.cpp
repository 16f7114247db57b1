/*
 * Checks, with real mouse events, that the explanation line follows the pointer over the toolbar,
 * top-bar and log-header buttons. Hovering a button shows its text, a tap shows its tap text, and
 * moving onto the log grid brings back the default text. Each test gets a fresh AppHarness through
 * the fixture, which waits for the main window to be exposed before any pointer is moved. Each tap
 * opens a confirmation, which the test declines before going on.
 */
#include "internal/ui/toolbar.hpp"

#include <gtest/gtest.h>

#include <QTest>
#include <string>

#include "internal/platform/deployment.hpp"
#include "internal/ui/app.hpp"
#include "internal/ui/log_view.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/widgets.hpp"

namespace velmoras::ui {
namespace {

using testsupport::AppHarness;

[[maybe_unused]] auto* const privateSettings =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateSettings("toolbar-test"));

// The text the explanation line shows when no button is under the pointer; leave() waits for it.
const std::string kDefault = "Select or hover over an action to view its description.";

// The pointer as a person moves it: real mouse events through the application.
class ExplanationLineTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(QTest::qWaitForWindowExposed(h.app->win)); }
  // Moves the pointer onto `w` and returns the explanation line once it shows
  // `want` (on a real display the pointer arrives a little later), or what it
  // shows at the deadline.
  std::string hover(QWidget* w, const std::string& want) {
    QTest::mouseMove(w);
    // The wait's result is ignored: the caller compares the returned text, so a failure shows what
    // the line held instead.
    testsupport::WaitUntil([&] { return h.Explanation() == want; });
    return h.Explanation();
  }
  // The log grid is not an action button, so moving there counts as leaving whichever button was
  // hovered.
  std::string leave() { return hover(h.app->logView->Grid, kDefault); }

  AppHarness h;
};

TEST_F(ExplanationLineTest, HoverTapAndLeave) {
  struct Case {
    const char* name;
    // A pointer to a member of App, so one loop runs the same steps on each toolbar button of the
    // table.
    actionButton* App::*button;
    std::string hover, tap;
  } cases[] = {
      {"Clean", &App::tbClean,
       "Clean (narvels tools clean): Clean log rotation, package manager cache, and host system remnants.",
       "Clean (narvels tools clean): Clean log rotation, package cache, and host remnants."},
      {"Kill", &App::tbKill, "Kill (narvels kill): Delete previous ISOs and clean the build nest (/home/dizezud).",
       "Kill (narvels kill): Delete previous ISOs and clean the build nest (/home/dizezud)."},
  };
  EXPECT_EQ(h.Explanation(), kDefault);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    actionButton* b = (*h.app).*c.button;
    EXPECT_EQ(hover(b, c.hover), c.hover);
    // The confirmation opens over the window; the tap text stays behind it.
    QTest::mouseClick(b, Qt::LeftButton);
    // Checked while the confirmation is still open: the HoverLeave the dialog causes during the
    // tap is deferred by actionButton, so the tap text stays.
    EXPECT_EQ(h.Explanation(), c.tap);
    // Declining keeps the action from running.
    ASSERT_TRUE(testsupport::AnswerConfirm(false));
    EXPECT_EQ(leave(), kDefault);
  }
}

TEST_F(ExplanationLineTest, TapTextStaysUntilThePointerLeavesAfterTheDialog) {
  const std::string hoverText =
      "Clean (narvels tools clean): Clean log rotation, package manager cache, and host system remnants.";
  ASSERT_EQ(hover(h.app->tbClean, hoverText), hoverText);
  QTest::mouseClick(h.app->tbClean, Qt::LeftButton);
  // The pointer goes to the dialog and the dialog closes with it elsewhere.
  QTest::mouseMove(h.app->logView->Grid);
  EXPECT_EQ(h.Explanation(), "Clean (narvels tools clean): Clean log rotation, package cache, and host remnants.");
  ASSERT_TRUE(testsupport::AnswerConfirm(false));
  // Once the dialog closes the pointer is off the button, so the event filter reports the leave;
  // the wait allows that event time to arrive.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return h.Explanation() == kDefault; }))
      << h.Explanation();
}

TEST_F(ExplanationLineTest, DisabledButtonsStillExplainThemselves) {
  // Disabled buttons get hover events only because actionButton sets WA_Hover.
  h.app->setButtonsEnabled(false);
  ASSERT_FALSE(h.app->tbCreateISO->isEnabled());
  ASSERT_FALSE(h.app->tbGrub->isEnabled());
  const std::string createISO = "Create ISO: Remaster the running system into a live ISO image using the selected mode.";
  EXPECT_EQ(hover(h.app->tbCreateISO, createISO), createISO);
  EXPECT_EQ(leave(), kDefault);
  const std::string cook = "Cook (velmoras-kettrin): Select and apply configuration and desktop recipes.";
  EXPECT_EQ(hover(h.app->tbCook, cook), cook);
  // Boot ISO tells why it is unavailable, or what it does.
  ASSERT_FALSE(h.app->grubExplanation.empty());
  EXPECT_EQ(hover(h.app->tbGrub, h.app->grubExplanation), h.app->grubExplanation);
  EXPECT_EQ(leave(), kDefault);
}

TEST_F(ExplanationLineTest, TopBarAndLogHeaderButtons) {
  const std::string docs = deployment::kDocsSite;
  struct Case {
    QWidget* button;
    std::string text;
  } cases[] = {
      {h.app->tbDocs, "Documentation: Open official Velmoras' Dizezud documentation website (" + docs + ")."},
      {h.app->tbStats, "Stats: Open Velmoras' Dizezud census and statistics (" + docs + "/api/census)."},
      {h.app->tbQuit, "Close Velmoras GUI after the current operation has finished."},
      {h.app->win->findChild<QWidget*>("copyLogButton"), "Copy the current operation log to the clipboard."},
      {h.app->win->findChild<QWidget*>("clearLogButton"),
       "Clear the displayed log without stopping the current operation."},
  };
  for (const auto& c : cases) {
    // findChild gives null when the object name does not match; the assert stops before hovering a
    // null widget.
    ASSERT_NE(c.button, nullptr) << c.text;
    EXPECT_EQ(hover(c.button, c.text), c.text);
    EXPECT_EQ(leave(), kDefault);
  }
}

}  // namespace
}  // namespace velmoras::ui

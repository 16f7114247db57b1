/*
 * Tests the menu bar and the font-scale machinery behind it, each through an AppHarness that
 * builds a whole App. MenuTest removes the stored scale around every test and swaps an installed
 * scaledTheme back for its base style and font, so each case starts at 1.0. Helpers read menus by
 * the shown label and find actions by objectName. Later tests check the scaled style's pixel
 * metrics and the window's growth. They also check how the preference file is read and written as
 * root and as the user, with blocking calls wrapped in Bounded so they fail instead of hanging.
 */
#include "internal/ui/menu.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QFontInfo>
#include <QMenu>
#include <QMenuBar>
#include <QMetaEnum>
#include <QSettings>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "internal/system/home_fs.hpp"
#include "internal/ui/app.hpp"
#include "internal/ui/dialogs.hpp"
#include "internal/ui/log_view.hpp"
#include "internal/ui/tab_remaster.hpp"
#include "internal/ui/theme.hpp"
#include "internal/ui/toolbar.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/widgets.hpp"

namespace velmoras::ui {
namespace {

using testsupport::AppHarness;

// Registering a gtest global environment makes its SetUp run before the first test. The variable
// exists only so that the call happens at static initialisation.
[[maybe_unused]] auto* const privateSettings =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateSettings("menu-test"));

// The QSettings file in use. The no-op test deletes it and then checks that nothing recreated it.
std::string preferenceFile() { return QSettings().fileName().toStdString(); }

// The label as shown: mnemonic markers gone, "&&" read as "&".
QString shown(QString label) {
  // "&&" is parked as \x01 so that removing single & strips only mnemonic markers. For example,
  // "&Testing && Booting" becomes "Testing & Booting".
  label.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  label.remove(QLatin1Char('&'));
  label.replace(QStringLiteral("\x01"), QStringLiteral("&"));
  return label;
}

// Each menu of the menu bar with its items as shown; a separator is "-".
std::vector<std::pair<QString, QStringList>> menus(App& app) {
  std::vector<std::pair<QString, QStringList>> got;
  for (QAction* m : app.win->menuBar()->actions()) {
    QStringList items;
    for (QAction* a : m->menu()->actions()) items << (a->isSeparator() ? QStringLiteral("-") : shown(a->text()));
    got.emplace_back(shown(m->text()), items);
  }
  return got;
}

// Searches win's descendants by objectName. All presets share "presetMenuItem", so presets are
// found through preset() instead.
QAction* item(App& app, const char* name) { return app.win->findChild<QAction*>(QLatin1String(name)); }

// The label of the preset with the check mark; "" for none; "several" when more.
QString checkedPreset(App& app) {
  QString found;
  for (QAction* p : app.presetItems) {
    if (!p->isChecked()) continue;
    if (!found.isEmpty()) return QStringLiteral("several");
    found = shown(p->text());
  }
  return found;
}

// Matches by shown label; returns nullptr when no preset has that label.
QAction* preset(App& app, const QString& label) {
  for (QAction* p : app.presetItems) {
    if (shown(p->text()) == label) return p;
  }
  return nullptr;
}

// Every test starts unscaled, with no stored scale, and leaves it so.
class MenuTest : public testing::Test {
 protected:
  void SetUp() override { restore(); }
  void TearDown() override { restore(); }

  // If a scaledTheme is installed, puts back a fresh instance of its base style and its unscaled
  // base font, so installed() is null afterwards.
  static void restore() {
    QSettings().remove(QString::fromLatin1(kFontScaleKey));
    if (const auto* theme = dynamic_cast<const scaledTheme*>(QApplication::style())) {
      // The font is read first, because setStyle deletes the style it replaces, and that includes
      // this theme.
      const QFont font = theme->baseFont();
      QApplication::setStyle(QStyleFactory::create(theme->baseStyle()->name()));
      QApplication::setFont(font);
    }
  }

  static void store(double scale) { QSettings().setValue(QString::fromLatin1(kFontScaleKey), scale); }
  // -1 marks "nothing stored" and can never equal a clamped scale.
  static double stored() { return QSettings().value(QString::fromLatin1(kFontScaleKey), -1.0).toDouble(); }
  static const scaledTheme* installed() { return dynamic_cast<const scaledTheme*>(QApplication::style()); }
};

TEST_F(MenuTest, MenusItemsSeparatorsAndEnabledStates) {
  const std::vector<std::pair<QString, QStringList>> want = {
      {"File", {"Create ISO", "-", "Quit"}},
      {"Edit", {"Community…", "Cook…", "-", "Install Velmoras Tools", "Update /etc/skel", "Boot ISO…"}},
      {"View",
       {"Zoom In (Ctrl++)", "Zoom Out (Ctrl+-)", "Reset Zoom (Ctrl+0)", "-", "Small (85%)", "Default (100%)",
        "Medium (115%)", "Large (130%)", "Very Large (150%)", "Extra Large (175%)", "Huge (200%)"}},
      {"Help", {"Testing & Booting the ISO…", "Documentation", "Stats (Census)", "-", "About"}},
  };
  struct Case {
    const char* name;
    bool tool, grub, running;
    bool createISO, community, cook, bootISO;
  };
  // The fields are name, tool, grub and running, then the wanted createISO, community, cook and
  // bootISO states. Boot ISO needs both the tool and a GRUB start, and every item here is off
  // during a run.
  const Case cases[] = {
      {"tool present, started through GRUB", true, true, false, true, true, true, true},
      {"tool present, not started through GRUB", true, false, false, true, true, true, false},
      {"tool missing", false, true, false, false, false, false, false},
      {"during a run", true, true, true, false, false, false, false},
  };
  const char* alwaysOn[] = {"quitMenuItem",    "installToolsMenuItem", "skelMenuItem",      "zoomInMenuItem",
                            "zoomOutMenuItem", "resetZoomMenuItem",    "bootGuideMenuItem", "documentationMenuItem",
                            "statsMenuItem",   "aboutMenuItem"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h(c.tool);
    App& app = *h.app;
    EXPECT_EQ(menus(app), want);
    // Set before setButtonsEnabled is called, so the new value reaches the Boot ISO item.
    app.grubBoot.Detected = c.grub;
    app.setButtonsEnabled(!c.running);
    if (!c.tool) app.setButtonsEnabled(false);  // as start-up does
    EXPECT_EQ(app.createISOMenuItem->isEnabled(), c.createISO);
    EXPECT_EQ(app.communityMenuItem->isEnabled(), c.community);
    EXPECT_EQ(app.cookMenuItem->isEnabled(), c.cook);
    EXPECT_EQ(app.grubMenuItem->isEnabled(), c.bootISO);
    EXPECT_EQ(shown(app.createISOMenuItem->text()), "Create ISO");
    EXPECT_EQ(shown(app.cookMenuItem->text()), "Cook…");
    EXPECT_EQ(shown(app.grubMenuItem->text()), "Boot ISO…");
    EXPECT_EQ(shown(app.communityMenuItem->text()), "Community…");
    // These items and every preset stay enabled in all cases, including during a run and without
    // the tool.
    for (const char* name : alwaysOn) EXPECT_TRUE(item(app, name)->isEnabled()) << name;
    for (QAction* p : app.presetItems) EXPECT_TRUE(p->isEnabled()) << p->text().toStdString();
  }
}

TEST_F(MenuTest, EveryTitleAndItemHasItsOwnMnemonicAndNoAcceleratorOfItsOwn) {
  AppHarness h;
  // Yields Alt plus the letter after a single &, or an empty sequence when there is none.
  auto mnemonic = [](QAction* a) { return QKeySequence::mnemonic(a->text()); };
  QList<QKeySequence> titles;
  for (QAction* m : h.app->win->menuBar()->actions()) {
    ASSERT_FALSE(mnemonic(m).isEmpty()) << m->text().toStdString();
    EXPECT_FALSE(titles.contains(mnemonic(m))) << m->text().toStdString();
    titles << mnemonic(m);
    QList<QKeySequence> items;
    for (QAction* a : m->menu()->actions()) {
      if (a->isSeparator()) continue;
      // No action has a shortcut; the zoom keys come only from the window's QShortcuts.
      EXPECT_TRUE(a->shortcut().isEmpty()) << a->text().toStdString();
      ASSERT_FALSE(mnemonic(a).isEmpty()) << a->text().toStdString();
      EXPECT_FALSE(items.contains(mnemonic(a))) << a->text().toStdString();
      items << mnemonic(a);
    }
  }
  // File is the first title, so its mnemonic must be Alt+F.
  EXPECT_EQ(titles.first(), QKeySequence(Qt::ALT | Qt::Key_F));
}

TEST_F(MenuTest, AltFOpensTheFileMenu) {
  AppHarness h;
  h.app->win->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(h.app->win));
  QMenu* file = h.app->win->menuBar()->actions().first()->menu();
  // The key goes to the window, and the menu bar picks up the Alt mnemonic.
  QTest::keyClick(h.app->win, Qt::Key_F, Qt::AltModifier);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return file->isVisible(); }));
  // Hidden so the popup does not stay open into the next test.
  file->hide();
}

TEST_F(MenuTest, CreateISOExplainsItselfAndStarts) {
  AppHarness h;
  // In this mode createISO opens a dialog first, so the run stops there, where the test can see
  // that it started.
  h.app->mode->SetSelected("Encrypted clone");
  h.app->createISOMenuItem->trigger();
  EXPECT_NE(testsupport::ShownOne("encryptedCloneDialog"), nullptr);
  EXPECT_EQ(h.Explanation(), "Create ISO: Remastering running system into a live ISO…");
}

TEST_F(MenuTest, ItemsStartTheirActionsAndLeaveTheExplanationAlone) {
  AppHarness h;
  App& app = *h.app;

  item(app, "communityMenuItem")->trigger();
  EXPECT_EQ(app.mainTabs->currentIndex(), 1);

  item(app, "bootGuideMenuItem")->trigger();
  EXPECT_NE(testsupport::ShownOne("bootGuideDialog"), nullptr);
  // Closed so the dialog does not linger into the triggers that follow.
  testsupport::ShownOne("bootGuideDialog")->reject();

  item(app, "documentationMenuItem")->trigger();
  // openWebPage goes through xdg-open, and the harness records each URL on its own line. The
  // second check therefore expects both calls, in order.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return h.tools.Recorded("xdg-open") == "https://docs.velmoras.example\n"; }))
      << h.tools.Recorded("xdg-open");
  item(app, "statsMenuItem")->trigger();
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return h.tools.Recorded("xdg-open") == "https://docs.velmoras.example\nhttps://docs.velmoras.example/api/census\n";
  })) << h.tools.Recorded("xdg-open");

  item(app, "cookMenuItem")->trigger();  // kettrin is not on the tests' PATH
  EXPECT_EQ(testsupport::MessageTitles("confirmDialog"), QStringList{"velmoras-kettrin CLI not found"});
  ASSERT_TRUE(testsupport::AnswerConfirm(false));

  app.grubBoot.Detected = true;
  app.setButtonsEnabled(true);
  item(app, "grubMenuItem")->trigger();  // whatever the build directory holds, it answers
  // Any one of the three outcomes is accepted, but exactly one must appear.
  EXPECT_EQ(testsupport::MessageTitles("infoDialog").size() + testsupport::MessageTitles("errorDialog").size() +
                testsupport::Shown<QDialog>("isoPickerDialog").size(),
            1);
  testsupport::CloseMessageBoxes();
  for (QDialog* d : testsupport::Shown<QDialog>("isoPickerDialog")) d->reject();

  item(app, "skelMenuItem")->trigger();
  EXPECT_EQ(testsupport::MessageTitles("confirmDialog"), QStringList{"Update /etc/skel"});
  ASSERT_TRUE(testsupport::AnswerConfirm(false));

  // None of these items touched the explanation line, unlike Create ISO.
  EXPECT_EQ(h.Explanation(), kDefaultExplanation);
}

TEST_F(MenuTest, QuitIsRefusedDuringARun) {
  AppHarness h;
  // Makes the harness tool hold, so the run started by killAction stays in progress until release.
  h.tools.Set("hold");
  h.app->killAction();
  ASSERT_TRUE(testsupport::AnswerConfirm(true));
  // Waits until either the tool records that it is held or the app reports busy, whichever shows
  // first.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !h.tools.Recorded("held").empty() || h.Busy(); }));
  item(*h.app, "quitMenuItem")->trigger();
  EXPECT_EQ(testsupport::MessageTitles("infoDialog"), QStringList{"Operation in progress"});
  EXPECT_TRUE(h.app->win->isVisible());
  // Released so the run can end before the harness is destroyed.
  h.tools.Set("release");
}

TEST(ClampScaleTest, LimitsAndTwoDecimals) {
  const std::pair<float, float> cases[] = {
      {0.5f, 0.8f},    {0.79f, 0.8f},  {0.8f, 0.8f}, {1.0f, 1.0f},  {1.234f, 1.23f},
      {1.235f, 1.24f}, {1.004f, 1.0f}, {2.5f, 2.5f}, {2.51f, 2.5f}, {3.0f, 2.5f},
  };
  // The comparison is exact, so clampScale's results must equal the float literals bit for bit.
  // Inputs are clamped to [0.8, 2.5] and rounded to two decimals, so 1.235 gives 1.24 and 1.004
  // gives 1.0.
  for (auto [in, want] : cases) EXPECT_EQ(clampScale(in), want) << in;
}

TEST_F(MenuTest, ZoomSequencesFromOneWithTheCheckMarkAtEachStep) {
  struct Step {
    float scale;
    const char* checked;
  };
  struct Case {
    const char* item;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"zoomInMenuItem",
       {{1.15f, "Medium (115%)"},
        {1.3f, "Large (130%)"},
        {1.45f, "Very Large (150%)"},  // 0.04999995 away in single precision
        {1.6f, ""},
        {1.75f, "Extra Large (175%)"},
        {1.9f, ""},
        {2.05f, "Huge (200%)"},
        {2.2f, ""},
        {2.35f, ""},
        {2.5f, ""}}},
      {"zoomOutMenuItem", {{0.85f, "Small (85%)"}, {0.8f, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // Several cases run inside one test, where SetUp ran only once, so each case restores the
    // defaults itself.
    restore();
    AppHarness h;
    App& app = *h.app;
    EXPECT_EQ(checkedPreset(app), "Default (100%)");
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.scale);
      item(app, c.item)->trigger();
      // Each trigger must land exactly on the float literal. It must also be stored as that float
      // widened to double and be the installed theme's scale.
      EXPECT_EQ(app.currentScale, step.scale);
      EXPECT_EQ(checkedPreset(app), step.checked);
      EXPECT_EQ(stored(), static_cast<double>(step.scale));
      ASSERT_NE(installed(), nullptr);
      EXPECT_EQ(installed()->scale(), step.scale);
    }
  }
}

TEST_F(MenuTest, ChangesToTheScaleInForceDoNothing) {
  struct Case {
    const char* name;
    float start;
    std::function<void(App&)> act;
  };
  const Case cases[] = {
      {"Reset Zoom at 1.0", 1.0f, [](App& a) { item(a, "resetZoomMenuItem")->trigger(); }},
      {"Zoom In at 2.5", 2.5f, [](App& a) { item(a, "zoomInMenuItem")->trigger(); }},
      {"Zoom Out at 0.8", 0.8f, [](App& a) { item(a, "zoomOutMenuItem")->trigger(); }},
      {"the checked preset", 1.3f, [](App& a) { preset(a, "Large (130%)")->trigger(); }},
      {"a preset within 0.01", 1.45f, [](App& a) { a.applyFontScale(1.454f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    AppHarness h;
    App& app = *h.app;
    // Reaching the start scale itself stores a value and installs a style. The preference file is
    // therefore removed only afterwards, so that any write by the action under test would recreate
    // it.
    if (c.start != 1.0f) app.applyFontScale(c.start);
    const QString checked = checkedPreset(app);
    const QStyle* style = QApplication::style();
    ::unlink(preferenceFile().c_str());
    c.act(app);
    EXPECT_EQ(app.currentScale, c.start);
    EXPECT_FALSE(testsupport::Exists(preferenceFile()));
    // The same style pointer means that no new theme was installed.
    EXPECT_EQ(QApplication::style(), style);
    EXPECT_EQ(checkedPreset(app), checked);
  }
}

TEST_F(MenuTest, PresetsAndResetInstallTheirScale) {
  AppHarness h;
  App& app = *h.app;
  preset(app, "Large (130%)")->trigger();
  EXPECT_EQ(app.currentScale, 1.3f);
  EXPECT_EQ(checkedPreset(app), "Large (130%)");
  item(app, "resetZoomMenuItem")->trigger();
  EXPECT_EQ(app.currentScale, 1.0f);
  EXPECT_EQ(checkedPreset(app), "Default (100%)");
  EXPECT_EQ(stored(), 1.0);
  // A scale of 1.0 is installed too, and measures like the plain style.
  ASSERT_NE(installed(), nullptr);
  EXPECT_EQ(installed()->scale(), 1.0f);
  // A fresh base style to compare against; a theme at scale 1.0 must leave these metrics as they
  // are.
  std::unique_ptr<QStyle> plain(QStyleFactory::create(installed()->baseStyle()->name()));
  for (auto metric : {QStyle::PM_ButtonIconSize, QStyle::PM_SmallIconSize, QStyle::PM_ButtonMargin,
                      QStyle::PM_LayoutLeftMargin, QStyle::PM_IndicatorWidth, QStyle::PM_MenuBarItemSpacing}) {
    EXPECT_EQ(installed()->pixelMetric(metric), plain->pixelMetric(metric)) << metric;
  }
}

TEST_F(MenuTest, ShortcutsZoomWhileTheWindowHasTheFocus) {
  AppHarness h;
  App& app = *h.app;
  app.win->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(app.win));
  // Ctrl++ and Ctrl+= each step up by 0.15, Ctrl+- steps back and Ctrl+0 resets: 1.15, 1.3, 1.15,
  // then 1.0.
  const std::pair<Qt::Key, float> keys[] = {
      {Qt::Key_Plus, 1.15f}, {Qt::Key_Equal, 1.3f}, {Qt::Key_Minus, 1.15f}, {Qt::Key_0, 1.0f}};
  for (auto [key, scale] : keys) {
    QTest::keyClick(app.win, key, Qt::ControlModifier);
    EXPECT_EQ(app.currentScale, scale) << QKeySequence(key).toString().toStdString();
  }
}

TEST_F(MenuTest, StartsAtTheStoredScale) {
  struct Case {
    std::optional<double> stored;
    float scale;
    QSize window;
    const char* checked;
  };
  // The window grows by the start scale from 900x700, so 1.5 gives 1350x1050 and a stored 3.0
  // clamps to 2.5, giving 2250x1750. A stored 0.5 clamps to 0.8, but the window stays 900x700.
  const Case cases[] = {
      {std::nullopt, 1.0f, {900, 700}, "Default (100%)"},
      {0.5, 0.8f, {900, 700}, ""},
      {1.004, 1.0f, {900, 700}, "Default (100%)"},
      {1.5, 1.5f, {1350, 1050}, "Very Large (150%)"},
      {3.0, 2.5f, {2250, 1750}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "none");
    restore();
    if (c.stored) store(*c.stored);
    AppHarness h;
    EXPECT_EQ(h.app->currentScale, c.scale);
    EXPECT_EQ(h.app->win->size(), c.window);
    // At 1.0, start-up installs no scaledTheme, whereas applyFontScale(1.0) from another scale
    // does install one.
    if (c.scale == 1.0f) {
      EXPECT_EQ(installed(), nullptr);
    } else {
      ASSERT_NE(installed(), nullptr);
      EXPECT_EQ(installed()->scale(), c.scale);
    }
    EXPECT_EQ(checkedPreset(*h.app), c.checked);
  }
}

TEST_F(MenuTest, TextIconsAndTheLogGrowWithTheScale) {
  AppHarness h;
  App& app = *h.app;
  QLabel* infoIcon = nullptr;
  for (auto* l : app.win->findChildren<QLabel*>()) {
    if (l->accessibleName() == "Information") infoIcon = l;
  }
  ASSERT_NE(infoIcon, nullptr);
  // Button icon, button text, log text and the explanation line's icon.
  auto measure = [&] {
    // Lets the style change's pending events take effect before measuring.
    QCoreApplication::processEvents();
    return std::array<int, 4>{app.tbCreateISO->iconSize().height(), QFontInfo(app.tbCreateISO->font()).pixelSize(),
                              QFontInfo(app.logView->Grid->font()).pixelSize(), infoIcon->pixmap().height()};
  };
  const auto plain = measure();
  app.applyFontScale(1.5f);
  const auto large = measure();
  // Each of the four measurements must reach at least 1.4 times its plain value, which leaves room
  // for font rounding. The button icon must be exactly the rounded 1.5 times.
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_GE(large[i], plain[i] * 1.4) << i << ": " << plain[i];
  EXPECT_EQ(large[0], static_cast<int>(std::lround(plain[0] * 1.5)));
  app.applyFontScale(1.0f);
  // Going back to 1.0 must restore every measurement exactly.
  EXPECT_EQ(measure(), plain);
}

TEST_F(MenuTest, AtOneTheScaledStyleLooksLikeThePlainOne) {
  AppHarness h;
  QCoreApplication::processEvents();
  const QImage plain = h.app->win->grab().toImage();
  installScaledTheme(1.0f);
  QCoreApplication::processEvents();
  // Pixel-identical grabs show that a theme at 1.0 changes nothing visible.
  EXPECT_TRUE(h.app->win->grab().toImage() == plain);
}

TEST_F(MenuTest, ScaledStylesNeverNest) {
  std::unique_ptr<QStyle> inner(newScaledTheme(nullptr, 2.0f));
  std::unique_ptr<scaledTheme> outer(newScaledTheme(inner.get(), 1.5f));
  // Wrapping a scaledTheme takes its base instead, so the outer theme scales the plain style only
  // once. Its small icon is the plain size times 1.5, not times 3.
  EXPECT_EQ(dynamic_cast<const scaledTheme*>(outer->baseStyle()), nullptr);
  EXPECT_EQ(outer->scale(), 1.5f);
  const int plain = QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize);
  EXPECT_EQ(outer->pixelMetric(QStyle::PM_SmallIconSize), static_cast<int>(std::lround(plain * 1.5f)));
  // Clamped and rounded like clampScale.
  EXPECT_EQ(std::unique_ptr<scaledTheme>(newScaledTheme(nullptr, 9.0f))->scale(), 2.5f);
  EXPECT_EQ(std::unique_ptr<scaledTheme>(newScaledTheme(nullptr, 1.234f))->scale(), 1.23f);
}

TEST_F(MenuTest, WindowGrowsToFitAndNeverShrinks) {
  AppHarness h;
  App& app = *h.app;
  // As small as the content allows at this scale.
  app.win->resize(app.win->minimumSizeHint());
  QCoreApplication::processEvents();
  const QSize before = app.win->size();
  app.applyFontScale(2.0f);
  // The content settles in a few layout passes (the result line fits its
  // height to its new width).
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    // Waits for exactly the old size expanded to the new minimum hint, which is what the queued
    // resize in applyFontScale computes.
    return app.win->size() != before && app.win->size() == before.expandedTo(app.win->minimumSizeHint());
  })) << app.win->size().width()
      << "x" << app.win->size().height();
  const QSize grown = app.win->size();
  EXPECT_GT(grown.width(), before.width());
  EXPECT_GT(grown.height(), before.height());

  app.applyFontScale(0.8f);
  QCoreApplication::processEvents();
  // After a smaller scale the window must be no smaller than grown in either dimension.
  EXPECT_EQ(app.win->size().expandedTo(grown), app.win->size()) << "smaller than before in some direction";
}

TEST_F(MenuTest, StoringKeepsOtherPreferences) {
  // A different key, written and synced beforehand, must survive the store of the scale.
  QSettings().setValue(QString::fromLatin1(kDefaultLUKSPassphraseKey), "kept");
  QSettings().sync();
  AppHarness h;
  h.app->applyFontScale(1.3f);
  QSettings().sync();
  EXPECT_EQ(QSettings().value(QString::fromLatin1(kDefaultLUKSPassphraseKey)).toString(), "kept");
  EXPECT_EQ(stored(), static_cast<double>(1.3f));
  QSettings().remove(QString::fromLatin1(kDefaultLUKSPassphraseKey));
}

// Each size of the scaled style is the plain style's size times the scale:
// the sizes the base style derives from others (the tab-bar icon from the
// small icon, for one) come back through the proxy and must not be scaled twice.
TEST_F(MenuTest, EverySizeIsScaledOnce) {
  const QMetaEnum metrics = QMetaEnum::fromType<QStyle::PixelMetric>();
  for (float scale : {1.0f, 1.5f, 2.0f}) {
    std::unique_ptr<scaledTheme> theme(newScaledTheme(nullptr, scale));
    std::unique_ptr<QStyle> plain(QStyleFactory::create(theme->baseStyle()->name()));
    ASSERT_NE(plain, nullptr);
    int compared = 0;
    for (int i = 0; i < metrics.keyCount(); ++i) {
      const auto metric = static_cast<QStyle::PixelMetric>(metrics.value(i));
      // Values from PM_CustomBase upward are left out of the comparison.
      if (metric >= QStyle::PM_CustomBase) continue;
      const int base = plain->pixelMetric(metric);
      // Zero and negative metrics must come back unchanged. Positive ones must be within 1 of the
      // base value times the scale.
      const double want = base > 0 ? base * static_cast<double>(scale) : base;
      EXPECT_NEAR(theme->pixelMetric(metric), want, 1.0) << metrics.key(i) << " at " << scale << ", plain " << base;
      ++compared;
    }
    // More than 90 metrics must be compared, which shows that the enumeration actually ran.
    EXPECT_GT(compared, 90);
    // The sizes of the reported fault, by name.
    const std::pair<QStyle::PixelMetric, const char*> named[] = {{QStyle::PM_TabBarIconSize, "tab-bar icon"},
                                                                 {QStyle::PM_IconViewIconSize, "icon-view icon"},
                                                                 {QStyle::PM_LineEditIconMargin, "line-edit margin"}};
    for (auto [metric, name] : named) {
      // These three must match the rounded product exactly, not just within 1.
      EXPECT_EQ(theme->pixelMetric(metric), std::lround(plain->pixelMetric(metric) * scale)) << name << " at " << scale;
    }
  }
}

// Runs `fn` on a thread of its own and waits for it; a call stuck on the FIFO
// at `fifo` is failed, then freed by writers that open and close it.
template <class Fn>
auto Bounded(Fn fn, const std::string& fifo) {
  // The destructor of a std::async future blocks, so a stuck call would hang the test. After 20 s
  // the failure is recorded, and the FIFO is then opened for writing without blocking every 10 ms.
  // That lets a reader blocked in open go on and read end of file.
  auto call = std::async(std::launch::async, std::move(fn));
  if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    while (call.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    }
  }
  return call.get();
}

// What lstat tells of a name, to show that nothing changed there.
struct Snapshot {
  // All-zero fields stand for a name that lstat cannot see, so two missing names compare equal.
  mode_t mode = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtime = 0;
  bool operator==(const Snapshot&) const = default;
};
Snapshot Snap(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  // The modification time is folded into one count of nanoseconds.
  return {st.st_mode, st.st_ino, st.st_size, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000L};
}

// The preference file as root for a user and as that user: what the stored
// scale reads, what storing a new scale leaves behind, and that start-up
// never waits on it. As root only a plain file with one name is read, and any
// other is left exactly as it is; the user's own file is read as their other
// programs read it, and a link of theirs stays a link to the updated file,
// made where the kernel resolves it. A store the reader would refuse is never
// written.
TEST_F(MenuTest, ThePreferenceFileAsRootForAUserAndAsTheUser) {
  // Handing the files to another user through lchown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the files to a user";
  constexpr uid_t kUser = 4321;
  const std::string content =
      "# kept by hand\n[General]\nui.font_scale=1.25\n\n[empty]\n\n[remaster]\ndefault_luks_passphrase=tulips\n";
  const std::string large = content + "# " + std::string(86 * 1024, 'x') + "\n";
  // The extra comment takes this text past system::kUserFileLimit.
  const std::string tooLarge = content + "# " + std::string(system::kUserFileLimit, 'x') + "\n";
  // Five bytes within the cap, without the scale: its line would pass it.
  std::string noScale = content;
  // Erases the 19-byte scale line, newline included.
  noScale.erase(noScale.find("ui.font_scale=1.25\n"), 19);
  // The sizes add up to kUserFileLimit − 5: noScale, then "# ", then the filler, then "\n". The
  // 18-byte line "ui.font_scale=1.5\n" would pass the cap, so no store may be written.
  const std::string nearCap = noScale + "# " + std::string(system::kUserFileLimit - 5 - noScale.size() - 3, 'x') + "\n";
  const auto edited = [](std::string text) {
    // Rewrites only the scale line's text and leaves every other byte in place.
    text.replace(text.find("ui.font_scale=1.25"), 18, "ui.font_scale=1.5");
    return text;
  };

  // The user's home: the configuration directory and a folder of dotfiles.
  struct Home {
    testsupport::TempDir dir;
    std::string config = dir / "config";
    // The path QSettings uses under XDG_CONFIG_HOME: the organization folder, then the application
    // name with .conf.
    std::string file = config + "/" + QCoreApplication::organizationName().toStdString() + "/" +
                       QCoreApplication::applicationName().toStdString() + ".conf";
    std::string dotfiles = dir / "dotfiles";
    std::string other = dotfiles + "/velmoras.conf";
    // Where ".." in a link's text points when cleaned as text: never written.
    std::string stray = dir / "private/" + std::filesystem::path(file).filename().string();
  };
  // lchown changes the owner of a link itself rather than its target.
  const auto give = [](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kUser, kUser), 0) << path; };

  enum class After { Edited, Untouched, Created };
  struct Side {
    bool reads;
    After after;
  };
  struct Case {
    const char* name;
    std::function<void(const Home&)> plant;
    std::string text;  // what the name leads to holds
    Side root, user;
    float scale = 1.25f;  // what the text holds
  };
  const Case cases[] = {
      {"a plain file", [&](const Home& h) {
         testsupport::WriteFile(h.file, content);
         give(h.file);
       }, content,
       {true, After::Edited}, {true, After::Edited}},
      {"a plain file of 86 KB", [&](const Home& h) {
         testsupport::WriteFile(h.file, large);
         give(h.file);
       }, large,
       {true, After::Edited}, {true, After::Edited}},
      {"a link into another folder of the home",
       [&](const Home& h) {
         testsupport::WriteFile(h.other, content);
         give(h.other);
         // The link is given to the user too. As root it is neither read nor replaced, while as
         // the user it is followed and its target is edited.
         ASSERT_EQ(::symlink(h.other.c_str(), h.file.c_str()), 0);
         give(h.file);
       },
       content, {false, After::Untouched}, {true, After::Edited}},
      {"a hard link",
       [&](const Home& h) {
         testsupport::WriteFile(h.other, content);
         give(h.other);
         // One plain file with two names: root leaves it alone, while the user reads and edits it
         // through this name.
         ASSERT_EQ(::link(h.other.c_str(), h.file.c_str()), 0);
       },
       content, {false, After::Untouched}, {true, After::Edited}},
      {"a FIFO", [&](const Home& h) {
         // Reading a FIFO would wait for a writer, and Bounded guards against that. Neither side
         // reads it or replaces it.
         ASSERT_EQ(::mkfifo(h.file.c_str(), 0644), 0);
         give(h.file);
       }, "",
       {false, After::Untouched}, {false, After::Untouched}},
      {"a file past the cap", [&](const Home& h) {
         testsupport::WriteFile(h.file, tooLarge);
         give(h.file);
       },
       tooLarge, {false, After::Untouched}, {false, After::Untouched}},
      {"no file", [](const Home&) {}, "", {false, After::Created}, {false, After::Created}},
      {"a file a store would take past the cap", [&](const Home& h) {
         testsupport::WriteFile(h.file, nearCap);
         give(h.file);
       },
       nearCap, {true, After::Untouched}, {true, After::Untouched}, 1.0f},
      {"a link climbing out of a linked configuration folder into a folder not made yet",
       [&](const Home& h) {
         // config -> dotfiles3/cfg, and the file -> ../../private/..., which
         // the kernel resolves to dotfiles3/private, not the stray file.
         const std::string real = h.dir / "dotfiles3/cfg";
         std::filesystem::create_directories(real);
         std::filesystem::rename(h.config, real);
         ASSERT_EQ(::symlink("dotfiles3/cfg", h.config.c_str()), 0);
         for (const std::string& p : {h.dir / "dotfiles3", real, h.config}) give(p);
         ASSERT_EQ(::symlink(("../../private/" + std::filesystem::path(h.file).filename().string()).c_str(),
                             h.file.c_str()), 0);
         give(h.file);
         std::filesystem::create_directories(std::filesystem::path(h.stray).parent_path());
         give(std::filesystem::path(h.stray).parent_path());
         testsupport::WriteFile(h.stray, content);
         give(h.stray);
       },
       "", {false, After::Untouched}, {false, After::Created}},
      {"a link into a folder of the dotfiles not made yet",
       [&](const Home& h) {
         // A dangling link into a folder that does not exist yet. Both sides keep the name as a
         // link and create the file it leads to.
         ASSERT_EQ(::symlink((h.dotfiles + "/velmoras/velmoras.conf").c_str(), h.file.c_str()), 0);
         give(h.file);
       },
       "", {false, After::Untouched}, {false, After::Created}},
  };

  for (const Case& c : cases) {
    for (bool asRoot : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (asRoot ? ", as root for the user" : ", as the user"));
      const Side& want = asRoot ? c.root : c.user;
      Home home;
      // The configuration folder, the dotfiles and the home are made and given to the user before
      // anything is planted.
      std::filesystem::create_directories(std::filesystem::path(home.file).parent_path());
      std::filesystem::create_directories(home.dotfiles);
      for (const auto& d : {home.dir.Path(), home.config, home.dotfiles,
                            std::filesystem::path(home.file).parent_path().string()}) {
        give(d);
      }
      // Points QSettings at this home's configuration folder for the rest of the iteration.
      testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", home.config);
      c.plant(home);
      const Snapshot before = Snap(home.file);
      const Snapshot strayBefore = Snap(home.stray);
      const std::string otherBefore = testsupport::Exists(home.other) ? testsupport::ReadFile(home.other) : "";
      // With kUser the code acts as that user; with nullopt it stays root working for the user.
      platform::SetEffectiveUIDForTesting(asRoot ? std::nullopt : std::optional<uid_t>(kUser));

      // Runs the reads off the main thread, so a blocking open on a FIFO fails the test instead of
      // hanging it.
      auto [scale, passphrase] =
          Bounded([] { return std::make_pair(storedScale(), defaultLUKSPassphrase()); }, home.file);
      EXPECT_EQ(scale, want.reads ? c.scale : 1.0f);
      EXPECT_EQ(passphrase, want.reads ? "tulips" : kDefaultLUKSPassphrase);
      {
        // Start-up must read the same scale and still show its window.
        AppHarness h(/*withTool=*/true, asRoot ? 0 : kUser);
        EXPECT_EQ(h.app->currentScale, want.reads ? c.scale : 1.0f);
        EXPECT_TRUE(h.app->win->isVisible());
        restore();
      }
      platform::SetEffectiveUIDForTesting(asRoot ? std::nullopt : std::optional<uid_t>(kUser));

      Bounded([] { storeScale(1.5f); }, home.file);
      // Back to root, so the checks can read every file and lstat every name.
      platform::SetEffectiveUIDForTesting(std::nullopt);
      struct stat st {};
      ASSERT_EQ(::lstat(home.file.c_str(), &st), 0);
      // The stray file keeps its mode, inode, size and time, whatever the case.
      EXPECT_TRUE(Snap(home.stray) == strayBefore) << "the stray file changed";
      switch (want.after) {
        case After::Untouched:
          EXPECT_TRUE(Snap(home.file) == before) << "the name changed";
          if (!otherBefore.empty()) {
            EXPECT_EQ(testsupport::ReadFile(home.other), otherBefore);
          }
          break;
        case After::Edited: {
          // Every other line kept: the comment, the empty group, the passphrase.
          const std::string got = testsupport::ReadFile(home.file);
          EXPECT_TRUE(got == edited(c.text)) << got.size() << " bytes: " << got.substr(0, 160);
          EXPECT_EQ(S_IFMT & st.st_mode, S_IFMT & before.mode) << "a link stays a link, a file a file";
          struct stat written {};
          ASSERT_EQ(::stat(home.file.c_str(), &written), 0);
          // The permission bits of what the name resolves to end as 0644. As root, that file still
          // belongs to the user.
          EXPECT_EQ(written.st_mode & 07777, 0644u);
          if (asRoot) {
            EXPECT_EQ(written.st_uid, kUser);
          }
          break;
        }
        case After::Created:
          // A name that did not exist must end as a plain file, and a dangling link stays a link.
          EXPECT_EQ(S_IFMT & st.st_mode, before.mode ? S_IFMT & before.mode : S_IFREG) << "a link stays a link";
          EXPECT_EQ(testsupport::ReadFile(home.file), "ui.font_scale=1.5\n");
          if (asRoot) {
            EXPECT_EQ(st.st_uid, kUser);
          }
          break;
      }
      platform::SetEffectiveUIDForTesting(asRoot ? std::nullopt : std::optional<uid_t>(kUser));
      // Read back on the same side: 1.5 unless the store was refused.
      EXPECT_EQ(storedScale(), want.after == After::Untouched ? 1.0f : 1.5f);
      EXPECT_EQ(defaultLUKSPassphrase(), want.reads ? "tulips" : kDefaultLUKSPassphrase);
      platform::SetEffectiveUIDForTesting(std::nullopt);
    }
  }
}

TEST(AboutTest, Text) {
  const std::string tail = "\n\nHomepage: https://docs.velmoras.example";
  struct Case {
    const char* version;
    const char* tool;
    std::string want;
  };
  // An empty version and "devel" fall back to guiVersion, and a tool version holding %1 and markup
  // comes back as typed.
  const Case cases[] = {
      {"", "dizezud 1.4.0",
       "Velmoras GUI v26.11.1\n\nDesktop interface for Velmoras' Dizezud.\n\nAuthor: The Velmoras GUI "
       "developers\n\nDizezud: dizezud 1.4.0" +
           tail},
      {"devel", "",
       "Velmoras GUI v26.11.1\n\nDesktop interface for Velmoras' Dizezud.\n\nAuthor: The Velmoras GUI "
       "developers\n\nDizezud: " +
           tail},
      {"v27.1.0", "%1 <b>",
       "Velmoras GUI v27.1.0\n\nDesktop interface for Velmoras' Dizezud.\n\nAuthor: The "
       "Velmoras GUI developers\n\nDizezud: %1 <b>" +
           tail},
  };
  for (const Case& c : cases) EXPECT_EQ(aboutText(c.version, c.tool).toStdString(), c.want) << c.version;
}

TEST_F(MenuTest, AboutDialog) {
  AppHarness h(/*withTool=*/false);
  testsupport::CloseMessageBoxes();  // the offer to install the tools
  item(*h.app, "aboutMenuItem")->trigger();
  QDialog* about = testsupport::ShownOne("aboutDialog");
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->windowTitle(), "About Velmoras GUI");
  auto* text = about->findChild<QLabel*>("aboutText");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  // Without the tool, the tool version is empty.
  EXPECT_EQ(text->text(), aboutText(guiVersion, ""));
  QAbstractButton* close = testsupport::DialogButton(about, QDialogButtonBox::RejectRole);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->text(), "Close");
  // Close is the only button.
  EXPECT_EQ(about->findChild<QDialogButtonBox*>()->buttons().size(), 1);
  close->click();
  // deleteLater removes the dialog only after the event loop runs, so the test polls.
  EXPECT_TRUE(testsupport::WaitUntil([] { return testsupport::ShownOne("aboutDialog") == nullptr; }));
}

}  // namespace
}  // namespace velmoras::ui

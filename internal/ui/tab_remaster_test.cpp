#include "internal/ui/tab_remaster.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <string>

#include "internal/ui/app.hpp"
#include "internal/ui/log_view.hpp"
#include "internal/ui/toolbar.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/widgets.hpp"

namespace velmoras::ui {
namespace {

using testsupport::AppHarness;
using testsupport::WaitUntil;

[[maybe_unused]] auto* const privateSettings =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateSettings("tab-remaster-test"));

const std::string kEmpty = "The log is empty. Run an operation to see its output here.";
const std::string kCopied = "Log copied to clipboard.";
const std::string kCleared = "Log cleared. Any new output will continue to appear here.";

QPushButton* headerButton(App& app, const char* name) { return app.win->findChild<QPushButton*>(name); }

bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

TEST(LogHeaderTest, CopyAndClear) {
  AppHarness h;
  QPushButton* copy = headerButton(*h.app, "copyLogButton");
  QPushButton* clear = headerButton(*h.app, "clearLogButton");
  ASSERT_TRUE(copy != nullptr && clear != nullptr);
  QApplication::clipboard()->setText("before");

  // Only the placeholder is shown: nothing to copy.
  copy->click();
  EXPECT_EQ(h.Explanation(), kEmpty);
  EXPECT_EQ(QApplication::clipboard()->text(), "before");

  h.app->logView->Append("one\ntwo, unfinished");
  copy->click();
  EXPECT_EQ(h.Explanation(), kCopied);
  EXPECT_EQ(QApplication::clipboard()->text(), "one\ntwo, unfinished");

  clear->click();
  EXPECT_EQ(h.Explanation(), kCleared);
  EXPECT_EQ(h.Log(), "");
  EXPECT_EQ(h.app->logView->Grid->toPlainText(), "");
  copy->click();
  EXPECT_EQ(h.Explanation(), kEmpty);
  EXPECT_EQ(QApplication::clipboard()->text(), "one\ntwo, unfinished");
}

TEST(LogHeaderTest, CopyAndClearWhileACommandRuns) {
  AppHarness h;
  const std::string release = h.tools.rec / "release";
  h.app->runCommand("Wait", "/bin/sh",
                    {"-c", "echo first; while [ ! -e '" + release + "' ]; do sleep 0.01; done; echo second"}, "", "");
  // The child's own line, not the command echo that also holds the word.
  ASSERT_TRUE(WaitUntil([&] { return hasLine(h.Log(), "first"); })) << h.Log();

  headerButton(*h.app, "copyLogButton")->click();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), h.Log());
  EXPECT_EQ(h.Explanation(), kCopied);

  // Clearing stops nothing and switches nothing.
  headerButton(*h.app, "clearLogButton")->click();
  EXPECT_EQ(h.Log(), "");
  EXPECT_TRUE(h.Busy());
  EXPECT_FALSE(h.app->tbCreateISO->isEnabled());
  EXPECT_EQ(h.Result(), "Wait in progress…");

  h.tools.Set("release");
  ASSERT_TRUE(h.WaitIdle());
  EXPECT_EQ(h.Log(), "second");
  EXPECT_EQ(h.app->logView->Grid->toPlainText(), "second");
  EXPECT_EQ(h.Result(), "Wait completed successfully.");
}

TEST(LogViewTest, TheLastLineStaysInViewWhenTheResultRowGrows) {
  AppHarness h;
  QScrollBar* bar = h.app->logView->Grid->verticalScrollBar();
  for (int i = 0; i < 300; ++i) h.app->logView->Append("line " + std::to_string(i) + "\n");
  h.app->logView->Flush();  // on this thread it draws at once
  QCoreApplication::processEvents();
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());

  // As at the end of a remaster: a long result and both buttons appear under the log.
  h.app->result->setText("ISO created: /home/dizezud/" + QString(300, 'x') + ".iso (368.0 KiB)");
  h.app->openFolder->show();
  h.app->howToBoot->show();
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), bar->maximum());

  // Scrolled up by the user, the view stays where it was.
  bar->setValue(10);
  h.app->openFolder->hide();
  h.app->howToBoot->hide();
  h.app->result->setText("");
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), 10);
}

TEST(ResultLineTest, WrapsAnywhereAndKeepsItsText) {
  ResultLine line;
  line.resize(240, line.height());
  line.show();
  const int oneLine = line.height();
  // A path has no break opportunity; it still wraps at the edge.
  const QString path = "ISO created: /home/dizezud/" + QString(120, 'x') + ".iso (368.0 KiB)";
  line.setText(path);
  QCoreApplication::processEvents();
  EXPECT_EQ(line.text(), path);
  const QTextLayout* layout = line.document()->firstBlock().layout();
  ASSERT_NE(layout, nullptr);
  EXPECT_GE(layout->lineCount(), 3);
  for (int i = 0; i < layout->lineCount(); ++i) EXPECT_LE(layout->lineAt(i).naturalTextWidth(), 240);
  EXPECT_GE(line.height(), 3 * oneLine - 2);  // as tall as its text

  line.setText("Remaster in progress…");
  QCoreApplication::processEvents();
  EXPECT_EQ(line.height(), oneLine);
  line.setText("");
  EXPECT_EQ(line.height(), oneLine);  // an empty line keeps its place, like an empty label
}

}  // namespace
}  // namespace velmoras::ui

#include "internal/ui/log_view.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/dizezud/adapter.hpp"
#include "internal/platform/process.hpp"
#include "tests/support/support.hpp"

namespace velmoras::ui {
namespace {

using testsupport::WaitUntil;

std::string shown(LogView& v) { return v.Grid->toPlainText().toStdString(); }

// Counts how often the grid's content is replaced.
struct RedrawCounter {
  explicit RedrawCounter(LogView& v) {
    QObject::connect(v.Grid, &QPlainTextEdit::textChanged, v.Grid, [this] { ++count; });
  }
  int count = 0;
};

// Flush from a worker, as the application's workers do, while this thread
// keeps the event loop turning.
void flushFromWorker(LogView& v) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    v.Flush();
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  t.join();
}

TEST(StripANSITest, RemovesControlSequencesOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x1b[1;32mOK\x1b[0m\n", "OK\n"},
      {"plain", "plain"},
      {"\x1b[2K\x1b[1Gprogress", "progress"},
      {"\x1b]0;title\x07x", "\x1b]0;title\x07x"},  // not a CSI sequence: kept
      {"cut \x1b[1;3", "cut \x1b[1;3"},            // unfinished: kept
      {"\x1b\x1b[1mA\x1b", "\x1b" "A\x1b"},           // lone ESC bytes around a sequence
      {"a\x1b[\x1b[0mb\x1b[0m", "a\x1b[b"},          // an unfinished one before two whole ones
  };
  for (const auto& c : cases) EXPECT_EQ(stripANSI(c.in), c.want) << c.in;
}

TEST(LogViewTest, FreshViewWaits) {
  LogView v;
  EXPECT_EQ(shown(v), "Waiting.\n");
  EXPECT_EQ(v.Text(), "");
  EXPECT_GE(v.Grid->minimumWidth(), 760);
  EXPECT_GE(v.Grid->minimumHeight(), 260);
  EXPECT_TRUE(v.Grid->isReadOnly());
}

TEST(LogViewTest, ColourIsStrippedAndEscapeOnlyChunksAreDropped) {
  LogView v;
  RedrawCounter redraws(v);
  v.Append("\x1b[0m\x1b[1;32m");
  EXPECT_EQ(v.Text(), "");
  // Nothing is scheduled for it: well past a refresh period, no redraw came.
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 3 * LogView::kRefreshMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(redraws.count, 0);
  v.Append("\x1b[1;32mOK\x1b[0m\n");
  ASSERT_TRUE(WaitUntil([&] { return shown(v) == "OK"; }));
  EXPECT_EQ(redraws.count, 1);
}

TEST(LogViewTest, UnfinishedLineContinuesUntilAFlush) {
  LogView v;
  v.Append("$ /usr/bin/dizezud kill\n\n");
  v.Append("Progress 10%");
  v.Append(" and more");
  EXPECT_EQ(v.Text(), "$ /usr/bin/dizezud kill\n\nProgress 10% and more");
  flushFromWorker(v);
  EXPECT_EQ(shown(v), "$ /usr/bin/dizezud kill\n\nProgress 10% and more");
  v.Append("next");
  EXPECT_EQ(v.Text(), "$ /usr/bin/dizezud kill\n\nProgress 10% and more\nnext");
}

TEST(LogViewTest, KeepsTheNewestThousandLinesPlusTheUnfinishedOne) {
  for (bool oneChunk : {true, false}) {
    LogView v;
    std::string all;
    for (int i = 1; i <= 1001; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      if (oneChunk) {
        all += line;
      } else {
        v.Append(line);
      }
    }
    if (oneChunk) v.Append(all);
    v.Append("tail");
    std::string text = v.Text();
    EXPECT_EQ(text.substr(0, 7), "line 2\n") << oneChunk;
    EXPECT_EQ(text.substr(text.size() - 14), "line 1001\ntail") << oneChunk;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000) << oneChunk;
  }
}

// The display text of `all` by the rules alone: the newest 1000 complete
// lines, then the unfinished one.
std::string expectedText(const std::string& all) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (size_t nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(all.substr(pos, nl - pos));
  }
  std::string tail = all.substr(pos);
  size_t from = lines.size() > 1000 ? lines.size() - 1000 : 0;
  std::string text;
  for (size_t i = from; i < lines.size(); ++i) text += (i > from ? "\n" : "") + lines[i];
  if (!tail.empty()) text += (lines.empty() ? "" : "\n") + tail;
  return text;
}

// Compares megabyte texts and, when they differ, shows where, not all of them.
void expectSameText(const std::string& got, const std::string& want, const std::string& label) {
  if (got == want) return;
  size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  ADD_FAILURE() << label << ": " << got.size() << " bytes, want " << want.size() << "; first difference at " << at
                << ": got \"" << got.substr(at, 60) << "\", want \"" << want.substr(at, 60) << "\"";
}

TEST(LogViewTest, MegabytesBetweenRedrawsKeepTheSameText) {
  // Megabytes arrive between two updates, after a complete and an unfinished
  // line are already in the state: a body in uneven chunks, then one chunk
  // that brings the buffer past the size at which the view trims what cannot
  // survive the cap, then an unfinished line. The text must stay the rules'
  // text. 1000 lines of 2000 bytes are larger than the first trim size (and
  // short enough to be kept whole).
  struct Case {
    size_t lineLen, bodyBytes;
  } cases[] = {
      {90, LogView::kCompactBytes / 2},
      {90, 4 * LogView::kCompactBytes},
      {2000, 6 * LogView::kCompactBytes},
  };
  for (const auto& c : cases) {
    LogView v;
    std::string all = "old line\nunfinished start";
    v.Append(all);
    ASSERT_EQ(v.Text(), all);
    int n = 0;
    auto linesOf = [&](size_t bytes) {
      std::string text;
      for (; text.size() < bytes; ++n) {
        std::string line = std::to_string(n) + ":";
        line.resize(c.lineLen, static_cast<char>('a' + n % 26));
        text += line + "\n";
      }
      return text;
    };
    const std::string body = linesOf(c.bodyBytes);
    unsigned seed = 7;
    for (size_t pos = 0; pos < body.size();) {
      seed = seed * 1103515245 + 12345;
      size_t len = 1 + (seed >> 8) % 700;
      v.Append(std::string_view(body).substr(pos, len));
      pos += len;
    }
    const std::string last = linesOf(4 * LogView::kMaxLines * c.lineLen + LogView::kCompactBytes);
    v.Append(last);
    v.Append("unfinished end");
    all += body + last + "unfinished end";
    const std::string label = std::to_string(c.lineLen) + "-byte lines, body " + std::to_string(c.bodyBytes);
    expectSameText(v.Text(), expectedText(all), label);
    // The flush ends the unfinished line, which pushes out one more old line.
    flushFromWorker(v);
    expectSameText(shown(v), expectedText(all + "\n"), label + ", flushed");
  }
}

TEST(LogViewTest, KeepsTheStartOfALongLineAndSaysHowMuchWasLeftOut) {
  constexpr size_t kKept = LogView::kMaxLineBytes;
  const std::string check = "✓";  // three bytes
  std::string checks;
  for (size_t i = 0; i < 2000; ++i) checks += check;  // 6000 bytes; 2048 is no character boundary
  const std::string lead(2047, 'a');                // then a two-byte character across the cut
  std::vector<std::string> nine(9, std::string(1000, 'y'));
  nine.push_back("\n");
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string want;  // the display text after a flush
  } cases[] = {
      {"a line just fitting", {std::string(kKept, 'x') + "\nnext\n"}, std::string(kKept, 'x') + "\nnext"},
      {"a line one byte longer, in one chunk",
       {std::string(kKept + 1, 'x') + "\nnext\n"},
       std::string(kKept, 'x') + "… [1 byte left out]\nnext"},
      {"a long line in small pieces, ended by a chunk of its own", nine,
       std::string(kKept, 'y') + "… [6952 bytes left out]"},
      {"cut before a character, not inside", {checks + "\n"},
       checks.substr(0, 2046) + "… [3954 bytes left out]"},
      {"a character across the cut", {lead + "é" + "zz\n"}, lead + "… [4 bytes left out]"},
      {"later lines of a chunk are cut on their own",
       {"short\n" + std::string(kKept + 10, 'b') + "\nshort too\n" + std::string(5, 'c')},
       "short\n" + std::string(kKept, 'b') + "… [10 bytes left out]\nshort too\nccccc"},
      {"an unfinished long line shows its marker, and the flush keeps it",
       {std::string(kKept - 1, 'u'), "vw", std::string(3000, 'z')},
       std::string(kKept - 1, 'u') + "v… [3001 bytes left out]"},
  };
  for (const auto& c : cases) {
    LogView v;
    for (const auto& chunk : c.chunks) v.Append(chunk);
    flushFromWorker(v);
    EXPECT_EQ(v.Text(), c.want) << c.name;
    EXPECT_EQ(shown(v), c.want) << c.name;
    // The next text starts a line of its own, with all of its room.
    v.Append(std::string(kKept, 'n'));
    EXPECT_EQ(v.Text(), c.want + "\n" + std::string(kKept, 'n')) << c.name;
  }
}

TEST(LogViewTest, WhateverTheChildPrintsTheHeldTextStaysBounded) {
  // What the runner hands on for one 100 MiB line without a line feed (1 MiB
  // pieces), for 1001 lines of 1 MiB, and for a line that never ends.
  constexpr size_t kMiB = 1 << 20;
  const std::string piece = std::string(kMiB, 'p') + "\n";
  const std::string chunk(64 * 1024, 'q');
  const size_t kMostHeld = LogView::kMaxLines * (LogView::kMaxLineBytes + 64);
  {
    LogView v;
    for (int i = 0; i < 100; ++i) v.Append(piece);
    const std::string text = v.Text();
    EXPECT_LE(text.size(), 100 * (LogView::kMaxLineBytes + 64));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 99);
    EXPECT_TRUE(text.ends_with(std::string(100, 'p') + "… [1046528 bytes left out]"));
  }
  {
    LogView v;
    for (int i = 0; i < 1001; ++i) v.Append(piece);
    const std::string text = v.Text();
    EXPECT_LE(text.size(), kMostHeld);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 999);  // the cap still holds
    flushFromWorker(v);
    EXPECT_EQ(shown(v), text);
  }
  {
    LogView v;
    for (int i = 0; i < 1600; ++i) v.Append(chunk);  // 100 MiB, no newline
    const std::string text = v.Text();
    EXPECT_EQ(text, std::string(LogView::kMaxLineBytes, 'q') + "… [104855552 bytes left out]");
  }
}

// Waits until the grid has been redrawn once more, then checks that it shows
// exactly the display text.
void expectRedrawnToTheText(LogView& v, RedrawCounter& redraws, const std::string& label) {
  const int before = redraws.count;
  ASSERT_TRUE(WaitUntil([&] { return redraws.count > before; })) << label;
  const std::string text = shown(v);
  expectSameText(text, v.Text(), label);
  EXPECT_EQ(v.Grid->document()->blockCount(), std::count(text.begin(), text.end(), '\n') + 1) << label;
}

TEST(LogViewTest, RedrawsThatAddToTheGridShowTheSameTextAsAWholeOne) {
  // Each step appends and waits for its redraw: lines that end the unfinished
  // one, an unfinished one continued, a cut line whose marker grows and then
  // ends, the cap reached by a few lines and by more than it at once.
  const std::string cut(LogView::kMaxLineBytes + 7, 'k');
  std::string many, near;
  for (int i = 0; i < 1200; ++i) many += "many " + std::to_string(i) + "\n";
  for (int i = 0; i < 990; ++i) near += "near " + std::to_string(i) + "\n";
  const std::vector<std::vector<std::string>> scenarios = {
      {"a\n", "b", "c\nd", "\ne", "\n\n", "f✓"},
      {"start ", cut, "more", "\nnext ✓", " and ✓\n", "x"},
      {near, "unfinished", " still", "\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n", "12", "\n13\n"},
      {near, cut, "✓✓", many, "tail", many.substr(0, 5000), cut},
  };
  for (size_t s = 0; s < scenarios.size(); ++s) {
    LogView v;
    RedrawCounter redraws(v);
    for (size_t i = 0; i < scenarios[s].size(); ++i) {
      v.Append(scenarios[s][i]);
      expectRedrawnToTheText(v, redraws, "scenario " + std::to_string(s) + ", step " + std::to_string(i));
    }
    flushFromWorker(v);
    expectSameText(shown(v), v.Text(), "scenario " + std::to_string(s) + ", flushed");
    v.Reset();
    v.Append("after the reset\n");
    expectRedrawnToTheText(v, redraws, "scenario " + std::to_string(s) + ", reset");
  }
}

TEST(LogViewTest, ManyChunksMakeOneRedrawAndALaterChunkTheNext) {
  LogView v;
  RedrawCounter redraws(v);
  for (int i = 0; i < 200; ++i) v.Append("x" + std::to_string(i) + "\n");
  ASSERT_TRUE(WaitUntil([&] { return redraws.count > 0; }));
  EXPECT_EQ(redraws.count, 1);
  EXPECT_EQ(shown(v).substr(shown(v).size() - 4), "x199");
  v.Append("after\n");
  ASSERT_TRUE(WaitUntil([&] { return redraws.count > 1; }));
  EXPECT_EQ(redraws.count, 2);
}

TEST(LogViewTest, ResetEmptiesAtOnceAndLaterTextStartsFresh) {
  LogView v;
  v.Append("old 1\nold 2\n");
  ASSERT_TRUE(WaitUntil([&] { return shown(v) == "old 1\nold 2"; }));
  v.Append("pending\n");
  v.Reset();
  EXPECT_EQ(shown(v), "");
  EXPECT_EQ(v.Text(), "");
  v.Append("new\n");
  ASSERT_TRUE(WaitUntil([&] { return shown(v) == "new"; }));
}

TEST(LogViewTest, FlushWithNothingPendingStillRedraws) {
  LogView v;
  RedrawCounter redraws(v);
  flushFromWorker(v);
  EXPECT_EQ(redraws.count, 1);
  EXPECT_EQ(shown(v), "");
}

TEST(LogViewTest, ConcurrentAppendersKeepEachWritersOrder) {
  // Under the cap every line must show. Past it, and past the size at which
  // pending text is trimmed, the shown lines are the newest: each writer's
  // part is an unbroken run that ends with its last line.
  constexpr int kWriters = 4;
  for (int lines : {240, 20000}) {
    LogView v;
    const std::string pad(50, '.');
    std::atomic<int> finished{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < lines; ++i) v.Append("w" + std::to_string(w) + " " + std::to_string(i) + pad + "\n");
        v.Flush();
        ++finished;
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return finished.load() == kWriters; }));
    for (auto& t : writers) t.join();

    std::string text = shown(v);
    EXPECT_EQ(text, v.Text());
    const bool everyLineFits = kWriters * lines <= 1000;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::min(kWriters * lines, 1000) - 1);
    std::vector<int> last(kWriters, -1);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      int w = line[1] - '0';
      int i = std::stoi(line.substr(3));
      // A writer's first shown line is its first line only when all lines fit.
      if (last[w] >= 0 || everyLineFits) {
        EXPECT_EQ(i, last[w] + 1) << line;
      }
      last[w] = i;
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    for (int w = 0; w < kWriters; ++w) {
      if (last[w] >= 0 || everyLineFits) {
        EXPECT_EQ(last[w], lines - 1) << w;
      }
    }
  }
}

// The whole road: a child's lines reach the screen while it still runs.
TEST(LogViewTest, RunnerStreamsIntoTheLogLineByLine) {
  testsupport::TempDir dir;
  const std::string fifo = dir / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  platform::SetEffectiveUIDForTesting(0);  // run the child directly
  LogView v;
  std::atomic<bool> done{false};
  platform::Status outcome;
  std::thread worker([&] {
    outcome = dizezud::CLIAdapter().RunPrivileged(
        "/bin/sh", {"-c", "printf '\\033[32mfirst\\033[0m\\n'; read x < " + fifo + "; echo second >&2; exit 3"}, "",
        "", v.Sink());
    v.Flush();
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return shown(v).ends_with("\nfirst"); })) << shown(v);
  EXPECT_FALSE(done.load());
  testsupport::WriteFile(fifo, "\n");
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  worker.join();
  platform::SetEffectiveUIDForTesting(std::nullopt);
  EXPECT_TRUE(shown(v).starts_with("$ /bin/sh -c ")) << shown(v);
  EXPECT_TRUE(shown(v).ends_with("\n\nfirst\nsecond")) << shown(v);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->Message(), "exit status 3");
}

}  // namespace
}  // namespace velmoras::ui

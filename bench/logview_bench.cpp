// Streams the generator's output into a log display in a running Qt event
// loop and measures one run: the wall time until the last line is painted,
// the peak resident memory, the worst lateness of a 10 ms GUI timer and the
// processor time of the GUI thread.
//
//   logview_bench --mode view|peer|peer-capped|cat|pipes --gen PATH [--lines N] [--progress] [--check]
//                 [--line-bytes B] [--no-final-newline] [--rate N] [--no-tick]
//
// view:        the operation log (LogView) fed by the privileged runner.
// peer:        the runner's lines, each posted to the GUI thread and appended
//              with QPlainTextEdit::appendPlainText; peer-capped keeps 1000 blocks.
// cat:         the generator's output read by `cat > /dev/null`, for scale:
//              both streams into one pipe of the default 64 KiB.
// pipes:       the generator started as the runner starts it, its two output
//              pipes widened to 1 MiB as the runner widens them, each read by a
//              thread of its own and what is read thrown away: the same pipes
//              and the same reads, without the lines and the display.
//
// Prints one line of key=value figures.
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/dizezud/adapter.hpp"
#include "internal/dizezud/runner.hpp"
#include "internal/platform/process.hpp"
#include "internal/ui/log_view.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velmoras::dizezud::CLIAdapter;
namespace platform = velmoras::platform;
namespace ui = velmoras::ui;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// VmHWM: the most resident memory this process has had, in MiB.
double peakRSSMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

struct Options {
  std::string mode;
  std::string gen;
  unsigned long lines = 1'000'000;
  bool progress = false;
  bool check = false;
  bool tick = true;  // the 10 ms timer that measures lateness; it costs the GUI thread too
  std::vector<std::string> shape;  // passed on to the generator as they are

  std::vector<std::string> genArgs() const {
    std::vector<std::string> a = {"--lines", std::to_string(lines)};
    if (progress) a.push_back("--progress");
    a.insert(a.end(), shape.begin(), shape.end());
    return a;
  }
};

// Processor time of the calling thread.
double threadCpuMs() {
  timespec t;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: logview_bench --mode view|peer|peer-capped|cat|pipes --gen PATH [--lines N] [--progress] [--check]\n"
               "                     [--line-bytes B] [--no-final-newline] [--rate N] [--no-tick]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--mode") {
      o.mode = value();
    } else if (a == "--gen") {
      o.gen = value();
    } else if (a == "--lines") {
      o.lines = std::strtoul(value().c_str(), nullptr, 10);
    } else if (a == "--progress") {
      o.progress = true;
    } else if (a == "--check") {
      o.check = true;
    } else if (a == "--line-bytes" || a == "--rate") {
      o.shape.push_back(std::string(a));
      o.shape.push_back(value());
    } else if (a == "--no-tick") {
      o.tick = false;
    } else if (a == "--no-final-newline") {
      o.shape.push_back(std::string(a));
    } else {
      usage();
    }
  }
  static constexpr std::string_view kModes[] = {"view", "peer", "peer-capped", "cat", "pipes"};
  if (o.gen.empty() || std::find(std::begin(kModes), std::end(kModes), o.mode) == std::end(kModes)) usage();
  return o;
}

// The figure line of a run timed from outside the display, or its failure.
int reportStream(const char* mode, const Options& o, const platform::Status& st, Clock::time_point t0,
                 Clock::time_point t1) {
  if (st) {
    std::fprintf(stderr, "%s run failed: %s\n", mode, st->Message().c_str());
    return 1;
  }
  std::printf("mode=%s lines=%lu wall_ms=%.1f\n", mode, o.lines, msBetween(t0, t1));
  return 0;
}

int runCat(const Options& o) {
  std::vector<std::string> args = {"-c", "\"$0\" \"$@\" 2>&1 | cat >/dev/null", o.gen};
  for (auto& a : o.genArgs()) args.push_back(a);
  const auto t0 = Clock::now();
  const platform::Status st = platform::Run({.path = "/bin/sh", .args = args});
  return reportStream("cat", o, st, t0, Clock::now());
}

// Reads one pipe to its end as the runner does (widened to 1 MiB, reads of
// up to its line buffer's 64 KiB) and drops what it read.
void discardPipe(int fd) {
  using velmoras::dizezud::detail::LineSplitter;
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(LineSplitter::kMaxBuffer));
  std::vector<char> buf(LineSplitter::kInitialBuffer);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fd);
}

int runPipes(const Options& o) {
  // The command the runner starts as root: the generator itself.
  if (platform::EffectiveUID() != 0) platform::SetEffectiveUIDForTesting(0);
  auto cmd = velmoras::dizezud::detail::privilegedCommand(o.gen, o.genArgs(), "", "");
  if (!cmd) {
    std::fprintf(stderr, "pipes run failed: %s\n", cmd.error().Message().c_str());
    return 1;
  }
  const auto t0 = Clock::now();
  auto child = platform::Start(cmd->command);
  if (!child) {
    std::fprintf(stderr, "pipes run failed: %s\n", child.error().Message().c_str());
    return 1;
  }
  std::thread out(discardPipe, child->ReleaseStdout());
  std::thread err(discardPipe, child->ReleaseStderr());
  platform::Status st = child->Wait();
  out.join();
  err.join();
  return reportStream("pipes", o, st, t0, Clock::now());
}

// Watches the display: when its text was last replaced or appended to, and
// when its viewport was last painted. Everything here runs on the GUI thread.
class PaintWatch : public QObject {
 public:
  PaintWatch(QPlainTextEdit* grid, std::function<void(Clock::time_point)> finished)
      : grid_(grid), finished_(std::move(finished)) {
    connect(grid, &QPlainTextEdit::textChanged, this, [this] { lastSet_ = ++seq_; });
    grid->viewport()->installEventFilter(this);
  }

  bool painted() const { return lastPaint_ > 0; }

  // The stream has ended and everything is in the display: the run ends at
  // the first paint that shows the final text.
  void streamDone() {
    done_ = true;
    if (lastPaint_ > lastSet_) finish();
  }

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() != QEvent::Paint || inPaint_) return false;
    // Paint now, inside this delivery, so the time taken is after the paint.
    inPaint_ = true;
    QCoreApplication::sendEvent(obj, e);
    inPaint_ = false;
    lastPaint_ = ++seq_;
    lastPaintEnd_ = Clock::now();
    if (done_ && lastPaint_ > lastSet_) finish();
    return true;
  }

 private:
  void finish() {
    if (finished_) std::exchange(finished_, nullptr)(lastPaintEnd_);
  }

  QPlainTextEdit* grid_;
  std::function<void(Clock::time_point)> finished_;
  std::uint64_t seq_ = 0, lastSet_ = 0, lastPaint_ = 0;
  Clock::time_point lastPaintEnd_;
  bool done_ = false;
  bool inPaint_ = false;
};

QPlainTextEdit* peerGrid(QWidget* parent, bool capped) {
  auto* edit = new QPlainTextEdit(parent);
  edit->setReadOnly(true);
  edit->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  edit->setUndoRedoEnabled(false);
  if (capped) edit->setMaximumBlockCount(1000);
  return edit;
}

int runGui(const Options& o, int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  // Run the generator directly, as the application does when it runs as root.
  if (platform::EffectiveUID() != 0) platform::SetEffectiveUIDForTesting(0);

  QWidget window;
  window.setWindowTitle(QStringLiteral("log bench"));
  auto* layout = new QVBoxLayout(&window);
  std::optional<ui::LogView> view;
  QPlainTextEdit* grid = nullptr;
  if (o.mode == "view") {
    view.emplace(&window);
    grid = view->Grid;
  } else {
    grid = peerGrid(&window, o.mode == "peer-capped");
  }
  layout->addWidget(grid);
  window.resize(900, 700);

  Clock::time_point start, end;
  double cpuStart = 0, cpuEnd = 0;
  bool ok = true;
  PaintWatch watch(grid, [&](Clock::time_point t) {
    end = t;
    cpuEnd = threadCpuMs();
    app.quit();
  });

  window.show();
  // Begin once the window is on screen and drawn.
  {
    QElapsedTimer waited;
    waited.start();
    while (!watch.painted()) {
      if (waited.elapsed() > 10'000) {
        std::fprintf(stderr, "the window was never painted\n");
        return 1;
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
  }
  const double baseRSS = peakRSSMiB();

  // The GUI's own timer: how late does it fire while the stream runs?
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(10);
  Clock::time_point lastTick;
  double worstLateMs = 0;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    worstLateMs = std::max(worstLateMs, msBetween(lastTick, now) - 10.0);
    lastTick = now;
  });

  std::atomic<unsigned long> received{0};
  velmoras::dizezud::AppendLog appendLog;
  if (view) {
    // As the application does it: all the lines of a read in one call.
    appendLog = velmoras::dizezud::AppendLog::ManyLines([&](std::string_view s) {
      if (o.check) received.fetch_add(std::count(s.begin(), s.end(), '\n'), std::memory_order_relaxed);
      view->Append(s);
    });
  } else {
    // The common design: every line is its own queued call to the GUI thread.
    appendLog = [&](std::string_view s) {
      if (o.check) received.fetch_add(std::count(s.begin(), s.end(), '\n'), std::memory_order_relaxed);
      std::string clean = ui::stripANSI(s);
      if (!clean.empty() && clean.back() == '\n') clean.pop_back();
      QString line = QString::fromUtf8(clean.data(), static_cast<qsizetype>(clean.size()));
      QMetaObject::invokeMethod(
          grid, [grid, line = std::move(line)] { grid->appendPlainText(line); }, Qt::QueuedConnection);
    };
  }

  std::thread worker;
  QTimer::singleShot(0, &window, [&] {
    start = Clock::now();
    cpuStart = threadCpuMs();
    lastTick = start;
    if (o.tick) tick.start();
    worker = std::thread([&] {
      platform::Status st = CLIAdapter().RunPrivileged(o.gen, o.genArgs(), "", "", appendLog);
      if (st) {
        std::fprintf(stderr, "run failed: %s\n", st->Message().c_str());
        ok = false;
      }
      if (view) view->Flush();
      QMetaObject::invokeMethod(&window, [&] { watch.streamDone(); }, Qt::QueuedConnection);
    });
  });
  app.exec();
  tick.stop();
  worker.join();
  if (!ok) return 1;

  const double peak = peakRSSMiB();
  if (o.check) {
    // Newlines received: the echo line's two, then one per line of output.
    const unsigned long want = o.lines + 2;
    const std::string shown = grid->toPlainText().toStdString();
    const size_t shownLines = shown.empty() ? 0 : static_cast<size_t>(std::count(shown.begin(), shown.end(), '\n')) + 1;
    const bool escFree = shown.find('\x1b') == std::string::npos;
    const size_t wantShown = o.mode == "peer" ? o.lines + 1 : 1000;  // the echo line ends in an empty line
    std::fprintf(stderr, "check: %lu lines received (want %lu), %zu lines shown (want %zu), %s\n", received.load(), want,
                 shownLines, wantShown, escFree ? "no escapes" : "ESCAPES LEFT");
    if (received.load() != want || !escFree || (o.mode != "peer" && shownLines != wantShown)) ok = false;
  }
  std::printf("mode=%s lines=%lu wall_ms=%.1f rss_mib=%.1f base_rss_mib=%.1f gui_cpu_ms=%.1f", o.mode.c_str(),
              o.lines, msBetween(start, end), peak, baseRSS, cpuEnd - cpuStart);
  if (o.tick) std::printf(" late_ms=%.1f", worstLateMs);
  std::printf("\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (o.mode == "cat") return runCat(o);
  if (o.mode == "pipes") return runPipes(o);
  return runGui(o, argc, argv);
}

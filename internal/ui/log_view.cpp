#include "internal/ui/log_view.hpp"

#include <re2/re2.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstring>

namespace velmoras::ui {

namespace {

const RE2& ansiEscapePattern() {
  static const RE2 pattern(R"(\x1b\[[0-?]*[ -/]*[@-~])");
  return pattern;
}

// Initialised with the module, so the pattern is compiled once before use.
[[maybe_unused]] const RE2& ansiEscapePatternInit = ansiEscapePattern();

bool onGuiThread() {
  auto* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

}  // namespace

std::string stripANSI(std::string_view text) {
  // Every match begins with ESC, and most output has none: find the ESC bytes
  // and try the pattern only there, anchored. An unanchored search per match
  // (as a global replace does) costs several times more.
  const char* base = text.data();
  const size_t size = text.size();
  const void* esc = std::memchr(base, '\x1b', size);
  if (esc == nullptr) return std::string(text);
  const re2::StringPiece whole(base, size);
  std::string out;
  out.reserve(size);
  size_t kept = 0;  // text before this is in `out` or removed
  for (size_t at = static_cast<size_t>(static_cast<const char*>(esc) - base);;) {
    re2::StringPiece match;
    size_t next = at + 1;
    if (ansiEscapePattern().Match(whole, at, size, RE2::ANCHOR_START, &match, 1)) {
      out.append(base + kept, at - kept);
      kept = next = at + match.size();
    }
    if (next >= size) break;
    esc = std::memchr(base + next, '\x1b', size - next);
    if (esc == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(esc) - base);
  }
  out.append(base + kept, size - kept);
  return out;
}

LogView::LogView(QWidget* parent) : QObject(parent) {
  Grid = new QPlainTextEdit(parent);
  Grid->setReadOnly(true);
  Grid->setAccessibleName(QStringLiteral("Operation log"));
  Grid->setLineWrapMode(QPlainTextEdit::NoWrap);
  // The fixed-width family alone: the size follows the application font, so
  // the log grows with the interface scale.
  QFont fixed;
  fixed.setFamilies(QFontDatabase::systemFont(QFontDatabase::FixedFont).families());
  fixed.setStyleHint(QFont::TypeWriter);
  Grid->setFont(fixed);
  Grid->setMinimumSize(760, 260);
  Grid->setUndoRedoEnabled(false);
  Grid->setPlainText(QStringLiteral("Waiting.\n"));
  Scroll = Grid;
  gridGuard = Grid;
  // A view showing the end keeps showing it when it shrinks: the result row
  // growing under it at the end of a run must not hide the last lines.
  QScrollBar* bar = Grid->verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { atEnd = value >= bar->maximum(); });
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
    if (atEnd) bar->setValue(max);
  });

  updateTimer = new QTimer(this);
  updateTimer->setSingleShot(true);
  updateTimer->setInterval(kRefreshMs);
  connect(updateTimer, &QTimer::timeout, this, [this] { render(false); });

  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  notifier = new QSocketNotifier(wakeFd, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this] { onWake(); });
}

LogView::~LogView() {
  Close();
  delete notifier;
  notifier = nullptr;
  if (wakeFd >= 0) ::close(wakeFd);
  if (gridGuard && gridGuard->parent() == nullptr) delete gridGuard;
}

void LogView::Close() {
  {
    std::lock_guard lock(mu);
    closing = true;
    flushDone = flushRequested;
  }
  // A worker still waiting in Flush must not wait for a window that is gone.
  flushCv.notify_all();
}

void LogView::wake() {
  const std::uint64_t one = 1;
  // The counter only saturates after 2^64-2 wakes; a full one still wakes us.
  [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
}

void LogView::Append(std::string_view text) {
  // Most chunks hold no escape: they go in as they are, without a copy.
  std::string stripped;
  if (std::memchr(text.data(), '\x1b', text.size()) != nullptr) {
    stripped = stripANSI(text);
    text = stripped;
  }
  if (text.empty()) return;
  std::lock_guard lock(mu);
  if (closing) return;
  pendingBuf += text;
  if (pendingBuf.size() >= compactAt) compactPendingLocked();
  if (!uiUpdatePending) {
    uiUpdatePending = true;
    timerStartWanted = true;
    wake();
  }
}

void LogView::onWake() {
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
  bool startTimer = false;
  bool flush = false;
  {
    std::lock_guard lock(mu);
    startTimer = std::exchange(timerStartWanted, false) && uiUpdatePending;
    flush = flushRequested != flushDone;
  }
  if (flush) {
    render(true);
    return;
  }
  if (startTimer) updateTimer->start();
}

void LogView::render(bool flushIncomplete) {
  std::string text;
  std::uint64_t served = 0;
  {
    std::lock_guard lock(mu);
    uiUpdatePending = false;
    timerStartWanted = false;
    text = applyPendingLocked(flushIncomplete);
    served = flushRequested;
  }
  updateTimer->stop();
  if (gridGuard) {
    gridGuard->setPlainText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    if (auto* bar = gridGuard->verticalScrollBar()) bar->setValue(bar->maximum());
  }
  if (flushIncomplete) {
    {
      std::lock_guard lock(mu);
      if (flushDone < served) flushDone = served;
    }
    flushCv.notify_all();
  }
}

void LogView::Flush() {
  if (onGuiThread()) {
    // Waiting here would wait for ourselves.
    render(true);
    return;
  }
  std::unique_lock lock(mu);
  const std::uint64_t ticket = ++flushRequested;
  wake();
  flushCv.wait(lock, [&] { return flushDone >= ticket || closing; });
}

void LogView::Reset() {
  {
    std::lock_guard lock(mu);
    uiUpdatePending = false;
    timerStartWanted = false;
    pendingBuf.clear();
    compactAt = kCompactBytes;
    logLines.clear();
    incompleteLine.clear();
    logText.clear();
  }
  updateTimer->stop();
  if (gridGuard) gridGuard->setPlainText(QString());
}

std::string LogView::Text() {
  std::lock_guard lock(mu);
  return applyPendingLocked(false);
}

void LogView::compactPendingLocked() {
  // Text before the newest kMaxLines complete lines would be dropped by the
  // next update anyway. Dropping it now keeps the buffer small, and in cache,
  // however fast the text comes and however late the GUI thread is.
  // Backwards in windows of 1 KiB: a sanitizer checks all of the range that
  // memrchr is given, which for the whole front would be once per line.
  constexpr size_t kWindow = 1024;
  const char* data = pendingBuf.data();
  size_t newlines = 0;
  for (size_t end = pendingBuf.size(); end > 0;) {
    const size_t from = end > kWindow ? end - kWindow : 0;
    const void* nl = ::memrchr(data + from, '\n', end - from);
    if (nl == nullptr) {
      end = from;
      continue;
    }
    end = static_cast<size_t>(static_cast<const char*>(nl) - data);
    if (++newlines == kMaxLines + 1) {
      logLines.clear();
      incompleteLine.clear();
      pendingBuf.erase(0, end + 1);
      break;
    }
  }
  // Long lines may leave most of the buffer in place: let it grow well past
  // what was kept before scanning again, so no chunk pays for a scan.
  compactAt = std::max(kCompactBytes, 4 * pendingBuf.size());
}

std::string LogView::applyPendingLocked(bool flushIncomplete) {
  if (pendingBuf.empty() && (!flushIncomplete || incompleteLine.empty())) return logText;

  std::string combined = std::move(incompleteLine);
  combined += pendingBuf;
  pendingBuf.clear();
  incompleteLine.clear();
  compactAt = kCompactBytes;

  // The complete part ends at the last newline; with a flush the rest is a
  // line of its own too (unless it is empty).
  size_t lastNL = combined.rfind('\n');
  size_t completeEnd = lastNL == std::string::npos ? 0 : lastNL;  // exclusive, before that newline
  bool anyComplete = lastNL != std::string::npos;
  std::string_view tail = anyComplete ? std::string_view(combined).substr(lastNL + 1) : std::string_view(combined);
  if (flushIncomplete) {
    // Treat the tail as one more complete line by extending the complete part.
    if (!tail.empty()) {
      completeEnd = combined.size();
      anyComplete = true;
    }
  } else {
    incompleteLine.assign(tail);
  }

  if (anyComplete) {
    std::string_view complete = std::string_view(combined).substr(0, completeEnd);
    // Only the newest kMaxLines lines can survive: find where they start
    // instead of storing lines that would be dropped at once.
    size_t start = 0;
    size_t count = 1;
    {
      size_t pos = complete.size();
      while (pos > 0) {
        size_t nl = complete.rfind('\n', pos - 1);
        if (nl == std::string_view::npos) break;
        if (count == kMaxLines) {
          start = nl + 1;
          break;
        }
        ++count;
        pos = nl;
      }
    }
    if (count >= kMaxLines) {
      logLines.clear();
    } else {
      while (logLines.size() + count > kMaxLines) logLines.pop_front();
    }
    for (size_t pos = start;;) {
      size_t nl = complete.find('\n', pos);
      logLines.emplace_back(complete.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }

  logText.clear();
  for (size_t i = 0; i < logLines.size(); ++i) {
    if (i > 0) logText += '\n';
    logText += logLines[i];
  }
  if (!incompleteLine.empty()) {
    if (!logLines.empty()) logText += '\n';
    logText += incompleteLine;
  }
  return logText;
}

}  // namespace velmoras::ui

#include "internal/ui/log_view.hpp"

#include <re2/re2.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <utility>

namespace velmoras::ui {

namespace {

const RE2& ansiEscapePattern() {
  static const RE2 pattern(R"(\x1b\[[0-?]*[ -/]*[@-~])");
  return pattern;
}

// Initialised with the module, so the pattern is compiled once before use.
[[maybe_unused]] const RE2& ansiEscapePatternInit = ansiEscapePattern();

// What stands after the kept part of a longer line.
std::string leftOutMarker(std::uint64_t bytes) {
  if (bytes == 0) return {};
  return "… [" + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + " left out]";
}

// A cut at `at` of `line`, moved back to the start of a UTF-8 character.
size_t characterCut(std::string_view line, size_t at) {
  for (int back = 0; back < 3 && at > 0 && at < line.size() && (line[at] & 0xC0) == 0x80; ++back) --at;
  return at;
}

// Whether a line of `text` (the last one may be unended) is longer than `most`.
// Each step looks at the `most` + 1 bytes after a line start: without a newline
// there, the line is too long; with one, the lines up to the last are not.
bool hasLineLongerThan(std::string_view text, size_t most) {
  size_t start = 0;
  while (text.size() - start > most) {
    const void* nl = ::memrchr(text.data() + start, '\n', most + 1);
    if (nl == nullptr) return true;
    start = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  return false;
}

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
  Grid->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Log text needs no shaping; laying it out without is several times cheaper.
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
  Grid->setFont(font);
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

dizezud::AppendLog LogView::Sink() {
  return dizezud::AppendLog::ManyLines([this](std::string_view text) { Append(text); });
}

void LogView::Append(std::string_view text) {
  // Most chunks hold no escape: they go in as they are, without a copy.
  std::string stripped;
  if (std::memchr(text.data(), '\x1b', text.size()) != nullptr) {
    stripped = stripANSI(text);
    text = stripped;
  }
  if (text.empty()) return;
  // Outside the lock: only the first line, which continues the unfinished
  // one, depends on the state.
  const size_t firstEnd = text.find('\n');
  const size_t firstLen = firstEnd == std::string_view::npos ? text.size() : firstEnd;
  const bool laterTooLong =
      firstEnd != std::string_view::npos && hasLineLongerThan(text.substr(firstEnd + 1), kMaxLineBytes);
  std::lock_guard lock(mu);
  if (closing) return;
  if (!laterTooLong && openLeftOut == 0 && firstLen <= openRoom) {
    pendingBuf += text;
    const size_t lastEnd = text.rfind('\n');
    openRoom = lastEnd == std::string_view::npos ? openRoom - text.size() : kMaxLineBytes - (text.size() - lastEnd - 1);
  } else {
    appendCuttingLocked(text);
  }
  if (pendingBuf.size() >= compactAt) compactPendingLocked();
  if (!uiUpdatePending) {
    uiUpdatePending = true;
    timerStartWanted = true;
    wake();
  }
}

void LogView::appendCuttingLocked(std::string_view text) {
  for (size_t pos = 0;;) {
    const size_t nl = text.find('\n', pos);
    std::string_view part = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    size_t keep = part.size();
    if (keep > openRoom) keep = characterCut(part, openRoom);
    pendingBuf += part.substr(0, keep);
    if (keep < part.size()) {
      openLeftOut += part.size() - keep;
      openRoom = 0;  // also when the cut moved back: the rest of the line is left out
    } else {
      openRoom -= keep;
    }
    if (nl == std::string_view::npos) return;
    pendingBuf += leftOutMarker(std::exchange(openLeftOut, 0));
    pendingBuf += '\n';
    openRoom = kMaxLineBytes;
    pos = nl + 1;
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
  Change change;
  std::uint64_t served = 0;
  {
    std::lock_guard lock(mu);
    uiUpdatePending = false;
    timerStartWanted = false;
    applyPendingLocked(flushIncomplete);
    change = takeChangeLocked();
    served = flushRequested;
  }
  updateTimer->stop();
  if (gridGuard) {
    const QString text = QString::fromUtf8(drawText.data(), static_cast<qsizetype>(drawText.size()));
    QTextDocument* doc = gridGuard->document();
    if (change.whole) {
      // The document's own: the widget's would also set the character format
      // of all the text once more and move the view to its text cursor.
      doc->setPlainText(text);
    } else if (!text.isEmpty() || change.tail > 0 || change.top > 0) {
      // Only what changed: at the end, and the oldest lines at the start.
      QTextCursor cursor(doc);
      cursor.beginEditBlock();
      const int end = doc->characterCount() - 1;
      cursor.setPosition(end - static_cast<int>(change.tail));
      cursor.setPosition(end, QTextCursor::KeepAnchor);
      if (cursor.hasSelection()) cursor.removeSelectedText();
      cursor.insertText(text);
      if (change.top > 0) {
        cursor.setPosition(0);
        cursor.setPosition(doc->findBlockByNumber(static_cast<int>(change.top)).position(), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
      }
      cursor.endEditBlock();
    }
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
    openRoom = kMaxLineBytes;
    openLeftOut = 0;
    // The grid is emptied below, which is the display text now.
    shownStale = false;
    shownAdded = linesAdded;
    shownLines = 0;
    shownIncomplete = 0;
    shownMarker.clear();
  }
  updateTimer->stop();
  if (gridGuard) gridGuard->setPlainText(QString());
}

std::string LogView::Text() {
  std::lock_guard lock(mu);
  applyPendingLocked(false);
  std::string text;
  composeLocked(text);
  return text;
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
      shownStale = true;
      pendingBuf.erase(0, end + 1);
      break;
    }
  }
  // Long lines may leave most of the buffer in place: let it grow well past
  // what was kept before scanning again, so no chunk pays for a scan.
  compactAt = std::max(kCompactBytes, 4 * pendingBuf.size());
}

void LogView::applyPendingLocked(bool flushIncomplete) {
  if (pendingBuf.empty() && (!flushIncomplete || incompleteLine.empty())) return;

  // Worked on in place: the pending text may be megabytes, and a copy of it
  // per update would cost an allocation of that size each time.
  compactAt = kCompactBytes;
  const std::string_view pending = pendingBuf;
  const size_t lastNL = pending.rfind('\n');
  const bool anyNewline = lastNL != std::string_view::npos;
  // After the last newline the unfinished line goes on; a flush ends it.
  const std::string_view tail = anyNewline ? pending.substr(lastNL + 1) : pending;
  const bool ends = flushIncomplete && !(tail.empty() && (anyNewline || incompleteLine.empty()));

  // The complete lines before the last newline, newest first, as many as can
  // survive the cap; the oldest of them continues incompleteLine.
  newestLines.clear();
  bool fromStart = false;  // the oldest line of the pending text is among them
  if (anyNewline) {
    const size_t room = ends ? kMaxLines - 1 : kMaxLines;
    for (size_t end = lastNL; newestLines.size() < room;) {
      const size_t nl = end == 0 ? std::string_view::npos : pending.rfind('\n', end - 1);
      const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
      newestLines.push_back(pending.substr(start, end - start));
      if (nl == std::string_view::npos) {
        fromStart = true;
        break;
      }
      end = nl;
    }
    if (!fromStart) incompleteLine.clear();  // its end is among the lines dropped
  }

  const size_t adding = newestLines.size() + (ends ? 1 : 0);
  linesAdded += adding;
  while (!logLines.empty() && logLines.size() + adding > kMaxLines) logLines.pop_front();
  for (size_t i = newestLines.size(); i-- > 0;) {
    if (i + 1 == newestLines.size() && fromStart) {
      logLines.push_back(std::move(incompleteLine));
      logLines.back() += newestLines[i];
      incompleteLine.clear();
    } else {
      logLines.emplace_back(newestLines[i]);
    }
  }
  incompleteLine += tail;
  if (ends) {
    // The unfinished line ends here, with its marker if it was cut.
    incompleteLine += leftOutMarker(std::exchange(openLeftOut, 0));
    openRoom = kMaxLineBytes;
    logLines.push_back(std::move(incompleteLine));
    incompleteLine.clear();
  }
  pendingBuf.clear();
}

// Composed when asked for, not at every update: a redraw that adds lines
// needs only those.
void LogView::composeLocked(std::string& text) const {
  text.clear();
  for (size_t i = 0; i < logLines.size(); ++i) {
    if (i > 0) text += '\n';
    text += logLines[i];
  }
  if (!incompleteLine.empty()) {
    if (!logLines.empty()) text += '\n';
    text += incompleteLine;
    text += leftOutMarker(openLeftOut);
  }
}

LogView::Change LogView::takeChangeLocked() {
  Change change;
  drawText.clear();
  const std::uint64_t added = linesAdded - shownAdded;
  const std::string marker = incompleteLine.empty() ? std::string() : leftOutMarker(openLeftOut);
  if (shownStale || added >= kMaxLines) {
    change.whole = true;
    composeLocked(drawText);
  } else {
    // The grid ends with the unfinished line as last shown, and its marker:
    // the marker goes, and what follows that line's shown part comes.
    // In UTF-16 units, as the grid counts: one per character, all of which
    // are in the basic plane.
    change.tail = static_cast<size_t>(
        std::count_if(shownMarker.begin(), shownMarker.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    bool newlineOwed = shownLines > 0 && shownIncomplete == 0;  // the grid ends with a complete line
    size_t continued = shownIncomplete;                        // bytes of the next line already shown
    auto add = [&](std::string_view line) {
      if (continued > 0) {
        line.remove_prefix(continued);
        continued = 0;
      } else if (newlineOwed) {
        drawText += '\n';
      }
      drawText += line;
      newlineOwed = true;
    };
    for (size_t i = logLines.size() - added; i < logLines.size(); ++i) add(logLines[i]);
    if (!incompleteLine.empty()) {
      add(incompleteLine);
      drawText += marker;
    }
    change.top = shownLines + added - logLines.size();
  }
  shownStale = false;
  shownAdded = linesAdded;
  shownLines = logLines.size();
  shownIncomplete = incompleteLine.size();
  shownMarker = marker;
  return change;
}

}  // namespace velmoras::ui

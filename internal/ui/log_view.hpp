#pragma once

#include <QObject>
#include <QPointer>
#include <QPlainTextEdit>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dizezud/adapter.hpp"

class QAbstractScrollArea;
class QSocketNotifier;
class QTimer;
class QWidget;

namespace velmoras::ui {

// Removes every ECMA-48 control sequence (colours, cursor moves) from `text`.
std::string stripANSI(std::string_view text);

// The operation log: text arrives from any thread, is collected under a lock
// and drawn on the GUI thread at most once per 80 ms, keeping the last 1000
// complete lines and the unfinished last line. Of a line it keeps the first
// kMaxLineBytes bytes and a marker that tells how many more there were, so
// that neither memory nor drawing grows with what a child prints.
//
// Other threads reach the GUI thread through an eventfd watched there, so every
// piece of shared state is guarded by `mu` alone.
class LogView : public QObject {
 public:
  static constexpr int kRefreshMs = 80;
  static constexpr size_t kMaxLines = 1000;
  static constexpr size_t kMaxLineBytes = 2048;
  // Pending text past this size is cut down to what the next update keeps.
  static constexpr size_t kCompactBytes = 1 << 20;

  explicit LogView(QWidget* parent = nullptr);
  ~LogView() override;

  // The read-only monospaced text; it is its own scroll container.
  QPlainTextEdit* Grid = nullptr;
  QAbstractScrollArea* Scroll = nullptr;

  // Any thread, concurrently.
  void Append(std::string_view text);
  // The runner's log callback into this view: Append, given all the lines of
  // one read at once.
  dizezud::AppendLog Sink();
  // Background threads: draws everything, the unfinished line included, and
  // returns once that drawing has happened.
  void Flush();
  // GUI thread: empties the log.
  void Reset();
  // The display text as of now, pending text included.
  std::string Text();
  // Any thread: from now on Append drops its text and Flush returns at once,
  // so a worker can finish while the window goes away.
  void Close();

 private:
  // How the grid's text becomes the display text: replaced whole by
  // drawText, or with `tail` characters cut from its end, drawText added
  // there and `top` lines removed from its start.
  struct Change {
    bool whole = false;
    size_t tail = 0;
    size_t top = 0;
  };

  void appendCuttingLocked(std::string_view text);
  void applyPendingLocked(bool flushIncomplete);
  void composeLocked(std::string& text) const;
  void compactPendingLocked();
  Change takeChangeLocked();
  void render(bool flushIncomplete);
  void onWake();
  void wake();

  std::mutex mu;
  std::string pendingBuf;  // every line in it already cut to kMaxLineBytes
  size_t compactAt = kCompactBytes;  // pendingBuf size that triggers compactPendingLocked
  std::deque<std::string> logLines;
  std::vector<std::string_view> newestLines;  // applyPendingLocked's, kept for its capacity
  std::string incompleteLine;
  size_t openRoom = kMaxLineBytes;  // bytes the unfinished line may still keep
  std::uint64_t openLeftOut = 0;    // bytes of the unfinished line not kept
  std::uint64_t linesAdded = 0;     // complete lines ever added to logLines
  // What the grid shows, as of the last drawing.
  bool shownStale = true;  // it shows other text (at first "Waiting."): replace it whole
  std::uint64_t shownAdded = 0;
  size_t shownLines = 0;
  size_t shownIncomplete = 0;  // bytes of incompleteLine
  std::string shownMarker;     // after them
  std::string drawText;        // the text of the change being drawn; GUI thread, kept for its capacity
  bool uiUpdatePending = false;
  bool timerStartWanted = false;  // Append asked the GUI thread to start the timer
  std::uint64_t flushRequested = 0;
  std::uint64_t flushDone = 0;
  bool closing = false;
  std::condition_variable flushCv;

  bool atEnd = true;  // GUI thread only: the view shows the last line
  QPointer<QPlainTextEdit> gridGuard;  // the window may delete the grid first
  QTimer* updateTimer = nullptr;
  QSocketNotifier* notifier = nullptr;
  int wakeFd = -1;
};

}  // namespace velmoras::ui

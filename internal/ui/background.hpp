#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

class QObject;

namespace velmoras::ui {

class LogView;

// The way back to the GUI thread for work on a thread of its own that may
// outlive the window: once `receiver` is destroyed, whatever is posted is
// dropped instead of reaching a deleted object.
class GuiPoster {
 public:
  explicit GuiPoster(QObject* receiver);  // on the GUI thread

  // Any thread: runs `fn` on the GUI thread after the running handler, in
  // posting order, unless the receiver is gone by then.
  void operator()(std::function<void()> fn) const;

 private:
  struct Target;
  std::shared_ptr<Target> target_;
};

// Runs `work` on a detached thread of its own, never on Qt's global pool,
// which the application waits for when it ends. False when no thread could
// be started; `work` has not run then.
bool startBackgroundTask(std::function<void()> work);

// True while a task started by startBackgroundTask has not returned.
bool backgroundTasksRunning();

// The operation log for tasks that may outlive it. Close() (GUI thread, before
// the log view goes) waits for calls already under way and drops later ones.
class DetachedLog {
 public:
  explicit DetachedLog(LogView* log) : log_(log) {}
  // Any thread.
  void Append(std::string_view text);
  // Background threads only: the log view's Flush, or nothing once closed.
  void Flush();
  void Close();

 private:
  LogView* enter();
  void leave();
  std::mutex mu_;
  std::condition_variable idle_;
  LogView* log_;
  int inUse_ = 0;
};

}  // namespace velmoras::ui

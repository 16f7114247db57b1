#pragma once

// What a detached background task (a recipe download, a dry run) may touch.
// Such tasks are never waited for: they may outlive the window they report to,
// so they reach it only through these two guards.

#include <QObject>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/platform/error.hpp"

namespace velmoras::ui {

class LogView;

// Starts `work` on a thread of its own that nothing waits for: it ends with
// the process at the latest.
platform::Status StartDetached(std::function<void()> work);

// Posting to the thread of an object that may be deleted meanwhile: once the
// owner is gone, posted functions are dropped instead of reaching it.
class Mailbox {
 public:
  // The mailbox of `owner`, made on first use. GUI thread.
  static std::shared_ptr<Mailbox> Of(QObject* owner);
  // Any thread: queues `fn` for the owner's thread (after the running handler,
  // in posting order); false when the owner is gone.
  bool Post(std::function<void()> fn);

 private:
  friend class MailboxReceiver;
  std::mutex mu_;
  QObject* receiver_ = nullptr;  // a child of the owner; null once deleted
};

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

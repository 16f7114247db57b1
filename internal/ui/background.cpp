#include "internal/ui/background.hpp"

#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/ui/log_view.hpp"

namespace velmoras::ui {

struct GuiPoster::Target {
  std::mutex mu;  // held while posting, so the receiver cannot die half-way
  QObject* receiver = nullptr;
};

GuiPoster::GuiPoster(QObject* receiver) : target_(std::make_shared<Target>()) {
  target_->receiver = receiver;
  // Runs on the GUI thread inside the receiver's destructor; Qt drops the
  // events still queued for it right after.
  QObject::connect(receiver, &QObject::destroyed, [target = target_] {
    std::lock_guard lock(target->mu);
    target->receiver = nullptr;
  });
}

void GuiPoster::operator()(std::function<void()> fn) const {
  std::lock_guard lock(target_->mu);
  if (target_->receiver == nullptr) return;
  QMetaObject::invokeMethod(target_->receiver, std::move(fn), Qt::QueuedConnection);
}

namespace {

std::atomic<int> running{0};

}  // namespace

bool startBackgroundTask(std::function<void()> work) {
  running.fetch_add(1);
  try {
    std::thread([work = std::move(work)]() mutable {
      work();
      work = nullptr;  // what it holds goes before the count says we are done
      running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    running.fetch_sub(1);
    return false;
  }
  return true;
}

bool backgroundTasksRunning() { return running.load() > 0; }

LogView* DetachedLog::enter() {
  std::lock_guard lock(mu_);
  if (log_ != nullptr) ++inUse_;
  return log_;
}

void DetachedLog::leave() {
  std::lock_guard lock(mu_);
  if (--inUse_ == 0) idle_.notify_all();
}

void DetachedLog::Append(std::string_view text) {
  if (LogView* log = enter()) {
    log->Append(text);
    leave();
  }
}

void DetachedLog::Flush() {
  if (LogView* log = enter()) {
    log->Flush();
    leave();
  }
}

void DetachedLog::Close() {
  std::unique_lock lock(mu_);
  if (log_ == nullptr) return;
  // A Flush under way waits for the GUI thread, which is here: release it.
  log_->Close();
  log_ = nullptr;
  idle_.wait(lock, [&] { return inUse_ == 0; });
}

}  // namespace velmoras::ui

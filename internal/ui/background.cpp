#include "internal/ui/background.hpp"

#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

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

}  // namespace velmoras::ui

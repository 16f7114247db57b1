#include "internal/ui/background.hpp"

#include <system_error>
#include <thread>

#include "internal/ui/log_view.hpp"

namespace velmoras::ui {

platform::Status StartDetached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    return platform::Error(std::string("cannot start a background thread: ") + e.what());
  }
  return std::nullopt;
}

// Lives as a child of the mailbox's owner and dies with it.
class MailboxReceiver : public QObject {
 public:
  MailboxReceiver(QObject* owner, std::shared_ptr<Mailbox> box) : QObject(owner), box(std::move(box)) {}
  ~MailboxReceiver() override {
    std::lock_guard lock(box->mu_);
    box->receiver_ = nullptr;
  }
  std::shared_ptr<Mailbox> box;
};

std::shared_ptr<Mailbox> Mailbox::Of(QObject* owner) {
  for (QObject* child : owner->children()) {
    if (auto* r = dynamic_cast<MailboxReceiver*>(child)) return r->box;
  }
  auto box = std::make_shared<Mailbox>();
  box->receiver_ = new MailboxReceiver(owner, box);
  return box;
}

bool Mailbox::Post(std::function<void()> fn) {
  // Held across the post: the receiver cannot be deleted in between, and its
  // deletion discards what is still queued for it.
  std::lock_guard lock(mu_);
  if (receiver_ == nullptr) return false;
  QMetaObject::invokeMethod(receiver_, std::move(fn), Qt::QueuedConnection);
  return true;
}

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

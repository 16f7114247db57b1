/*
 * Builds error values: context, cause and detail are joined with ": ", a wrapped cause is kept as
 * a shared copy so Is can walk the chain, and a sentinel's identity is a fresh one-byte allocation
 * compared only by address.
 */
#include "internal/platform/error.hpp"

#include <cstring>

namespace velmoras::platform {

Error::Error(std::string message) : message_(std::move(message)) {}

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  e.identity_ = std::make_shared<const char>('\0');
  return e;
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  Error e(std::string(context) + ": " + cause.message_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Wrap(std::string_view context, const Error& cause, std::string_view detail) {
  Error e = Wrap(context, cause);
  e.message_ += ": ";
  e.message_ += detail;
  return e;
}

Error Error::FromErrno(int err, std::string_view context) {
  std::string text = std::strerror(err);
  if (context.empty()) return Error(std::move(text));
  return Error(std::string(context) + ": " + text);
}

bool Error::Is(const Error& target) const {
  // An error without a sentinel identity matches nothing, not even itself.
  if (!target.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

}  // namespace velmoras::platform

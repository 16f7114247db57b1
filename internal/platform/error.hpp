#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmoras::platform {

// An error value: a message, an optional wrapped cause and an identity.
// Copies share the identity, so a sentinel is recognised by Is() even after it
// was wrapped with context ("context: cause").
class Error {
 public:
  explicit Error(std::string message);

  // A new sentinel: an error with an identity of its own.
  static Error Sentinel(std::string message);
  // "context: cause", keeping the cause inspectable.
  static Error Wrap(std::string_view context, const Error& cause);
  // "context: cause: detail", keeping the cause inspectable.
  static Error Wrap(std::string_view context, const Error& cause, std::string_view detail);
  // The message of errno `err` (strerror), prefixed by "context: " when given.
  static Error FromErrno(int err, std::string_view context = {});

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  // True when this error or any error it wraps shares `target`'s identity.
  bool Is(const Error& target) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const char> identity_;
};

template <class T>
using Result = std::expected<T, Error>;

// For operations whose only result is success or an error; empty = success.
using Status = std::optional<Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace velmoras::platform

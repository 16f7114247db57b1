#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/community/model.hpp"
#include "internal/platform/error.hpp"

// Blocking HTTP calls; each one is safe on any thread and ends by its reply,
// its failure or its time-out.
namespace velmoras::community {

// Shared error values, recognised with platform::Error::Is.
extern const platform::Error ErrUnauthorizedEmail;
extern const platform::Error ErrTokenRequired;
extern const platform::Error ErrMissingEmail;

// A reply of the community server and its body, read up to the bound.
struct CommunityResponse {
  long Status = 0;
  std::string Body;
  // The body broke off or passed the bound: Body holds what was read.
  bool Cut = false;
};

// Bounds on what is read of a reply: reading stops there. An avatar beyond
// its bound fails; a community reply is used as far as it was read.
inline constexpr std::size_t kMaxServerReply = 64 * 1024;
inline constexpr std::size_t kMaxAvatarReply = 1024 * 1024;

// Time-outs of a whole exchange; only tests change them.
struct ClientTimeouts {
  std::chrono::milliseconds Community{7000};
  std::chrono::milliseconds Avatar{5000};
};
ClientTimeouts GetClientTimeouts();
// Replaces the time-outs and returns the previous ones.
ClientTimeouts SetClientTimeouts(ClientTimeouts timeouts);

// One request to Endpoint() + "/" + `pathSuffix` (not escaped), with the token
// headers when `token` is not empty and a JSON body when `payload` is given. A
// transport failure (no status line) at the built-in default address is tried
// once more at the fallback. Once a status line has arrived the reply is
// returned, also when its body then fails.
platform::Result<CommunityResponse> doCommunityRequest(std::string_view method, std::string_view pathSuffix,
                                                       std::string_view token,
                                                       std::optional<std::string_view> payload);

// Connects or updates the machine (data.Enabled) or removes it (!data.Enabled).
// Returns the new token of a first connect, or an empty text.
platform::Result<std::string> SyncCommunityProfile(const CommunityData& data);

// The avatar image of `email` at `size` pixels.
platform::Result<std::string> FetchGravatarImage(std::string_view email, int size);

}  // namespace velmoras::community

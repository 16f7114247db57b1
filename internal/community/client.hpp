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

// A reply of the community server, its body read whole.
struct CommunityResponse {
  long Status = 0;
  std::string Body;
};

// Bounds on what is read of a reply; beyond them the request fails.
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

// One request to Endpoint() + "/" + `pathSuffix`, with the token headers when
// `token` is not empty and a JSON body when `payload` is given. A transport
// failure at the built-in default address is tried once more at the fallback.
platform::Result<CommunityResponse> doCommunityRequest(std::string_view method, std::string_view pathSuffix,
                                                       std::string_view token,
                                                       std::optional<std::string_view> payload);

// Connects or updates the machine (data.Enabled) or removes it (!data.Enabled).
// Returns the new token of a first connect, or an empty text.
platform::Result<std::string> SyncCommunityProfile(const CommunityData& data);

// The avatar image of `email` at `size` pixels.
platform::Result<std::string> FetchGravatarImage(std::string_view email, int size);

}  // namespace velmoras::community

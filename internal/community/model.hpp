#pragma once

#include <string>
#include <string_view>

namespace velmoras::community {

// The machine's community profile.
struct CommunityData {
  std::string AuthorID;      // "author_id"
  std::string Email;         // "email"
  bool Enabled = false;      // "enabled"
  std::string ArtisanToken;  // the narvel-pat: memory only, never in a file
};

// 64 lower-case hex digits: SHA-256 of the address trimmed and lower-cased;
// empty when the address is empty after trimming.
std::string ComputeAuthorID(std::string_view email);

// The community server's base address: DIZEZUD_COMMUNITY_ENDPOINT, then
// CENSUS_COMMUNITY_URL (both trimmed), then the built-in default. Read anew at
// every call.
std::string Endpoint();

// The avatar address of `email`: the author ID (or 64 zeros for an empty
// address) at `size` pixels (96 when `size` is 0 or negative).
std::string GravatarURL(std::string_view email, int size);

// The built-in addresses; only tests replace them (the community server's
// default and fallback, and the avatar service).
struct BuiltInAddresses {
  std::string CommunityDefault;
  std::string CommunityFallback;
  std::string Gravatar;
};
BuiltInAddresses GetBuiltInAddresses();
// Replaces the built-in addresses and returns the previous ones.
BuiltInAddresses SetBuiltInAddresses(BuiltInAddresses addresses);

}  // namespace velmoras::community

/*
 * Derives author IDs, the community server address and avatar addresses, and keeps the built-in
 * addresses behind one mutex. GravatarURL hashes through ComputeAuthorID, so an avatar hash equals
 * the author ID of the same address, and every read of the built-in addresses goes through
 * GetBuiltInAddresses.
 */
#include "internal/community/model.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "internal/community/fold.hpp"
#include "internal/platform/deployment.hpp"
#include "internal/platform/text.hpp"

namespace velmoras::community {

namespace {

// Guards both the copy-out and the swap, so a reader never sees addresses half replaced.
std::mutex addressesMu;
BuiltInAddresses& addresses() {
  static BuiltInAddresses a{deployment::kCommunityEndpoint, deployment::kCommunityFallbackEndpoint,
                            deployment::kGravatarSite};
  return a;
}

std::string trimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(platform::TrimSpace(v));
}

}  // namespace

BuiltInAddresses GetBuiltInAddresses() {
  std::lock_guard lock(addressesMu);
  return addresses();
}

BuiltInAddresses SetBuiltInAddresses(BuiltInAddresses a) {
  std::lock_guard lock(addressesMu);
  // After the swap, `a` holds the previous addresses, which are handed back to the caller.
  std::swap(addresses(), a);
  return a;
}

std::string ComputeAuthorID(std::string_view email) {
  std::string clean = TrimLower(email);
  if (clean.empty()) return {};
  return Sha256Hex(clean);
}

std::string Endpoint() {
  // Checked in order. A variable holding only blanks trims to empty and counts as unset, so the
  // next one is tried.
  for (const char* name : {"DIZEZUD_COMMUNITY_ENDPOINT", "CENSUS_COMMUNITY_URL"}) {
    std::string v = trimmedEnv(name);
    if (!v.empty()) return v;
  }
  return GetBuiltInAddresses().CommunityDefault;
}

std::string GravatarURL(std::string_view email, int size) {
  std::string hash = ComputeAuthorID(email);
  // An empty or blank address still gives a hash of the usual 64 digits.
  if (hash.empty()) hash.assign(64, '0');
  if (size <= 0) size = 96;
  return GetBuiltInAddresses().Gravatar + "/avatar/" + hash + "?s=" + std::to_string(size) + "&d=identicon";
}

}  // namespace velmoras::community

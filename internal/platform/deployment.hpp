#pragma once

// Addresses and names that belong to our deployment, kept in one place.
// The repository setup script holds its own copies of the repository values.
namespace velmoras::deployment {

// Reverse-DNS application identifier; also names the preference directory.
inline constexpr const char* kAppID = "example.velmoras.gui";
inline constexpr const char* kAppName = "velmoras-gui";
// The documentation site; the census page is below it at /api/census.
inline constexpr const char* kDocsSite = "https://docs.velmoras.example";
// The community server: its API host, and the main web host tried once when
// the API host cannot be reached.
inline constexpr const char* kCommunityEndpoint = "https://api.community.velmoras.example/api/community";
inline constexpr const char* kCommunityFallbackEndpoint = "https://community.velmoras.example/api/community";
// The avatar service.
inline constexpr const char* kGravatarSite = "https://www.gravatar.com";
// The public git repository of the recipe collection: the clone source when
// the recipe tool cannot pull it.
inline constexpr const char* recipeRepositoryURL = "https://git.velmoras.example/velmoras/kettrin-recipes.git";

}  // namespace velmoras::deployment

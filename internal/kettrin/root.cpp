/*
 * Decides where the recipe collection lives and whether it has to be fetched: the root is
 * ".kettrin" in the home directory, and a directory holds a collection when its recipes
 * subdirectory has any entry, or its top level has a .yaml or .yml name or a subdirectory other
 * than .git and .github.
 */
#include "internal/kettrin/root.hpp"

#include <sys/stat.h>

#include "internal/platform/fsutil.hpp"
#include "internal/system/user.hpp"

namespace velmoras::kettrin {

platform::Result<std::string> GetKettrinRoot() {
  std::string home = system::GetUserHomeDir();
  if (home.empty()) return platform::Fail("unable to determine home directory");
  return platform::JoinPath(home, ".kettrin");
}

bool IsKettrinDirMissingOrEmpty(const std::string& dir) {
  struct stat st;
  // stat follows links, so a root that is a link to a directory is examined as that directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;

  std::string recipes = platform::JoinPath(dir, "recipes");
  if (::stat(recipes.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    auto inside = platform::ReadDir(recipes);
    if (inside && !inside->empty()) return false;
  }

  auto entries = platform::ReadDir(dir);
  if (!entries) return true;
  for (const auto& e : *entries) {
    // An empty recipes directory was looked at above: it holds no collection.
    if (e.name == "recipes") continue;
    // Only the exact lower-case extensions count here.
    if (e.name.ends_with(".yaml") || e.name.ends_with(".yml")) return false;
    // Types come from the entry itself, so a link to a directory does not count here.
    if (e.type == S_IFDIR && e.name != ".git" && e.name != ".github") return false;
  }
  return true;
}

void fixKettrinOwnership(const std::string& root) { (void)system::FixPathOwnership(root); }

}  // namespace velmoras::kettrin

#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.hpp"

namespace velmoras::kettrin {

// One recipe file of the collection.
struct RecipeItem {
  std::string Name;       // the file's `name`, else the file name without its extension
  std::string Category;   // first directory below the searched directory; "general" at its top
  std::string Path;       // absolute path of the file
  std::string RelPath;    // path below the searched directory, "/"-separated
  std::string Description;  // trimmed
  std::string Hostname;
  std::vector<std::string> Include;
  std::vector<std::string> Profiles;  // profile names, byte order
  std::string Sysroot;
};

// The recipes of one category, sorted by Name.
struct CategoryGroup {
  std::string Name;
  std::vector<RecipeItem> Recipes;
};

// The recipe files (".yaml"/".yml", any case) below each of `dirs`, in order,
// skipping hidden directories and those named sysroot, node_modules and
// vendor. Sorted by Category, then Name; the first file of a category and name
// wins. Unreadable or invalid files are passed over: the result always holds a
// value.
platform::Result<std::vector<RecipeItem>> FindRecipes(const std::vector<std::string>& dirs);

// The text of the recipe file at `path`, read as FindRecipes reads its files
// (a link at `path` is read through): what the recipe browser shows of it.
platform::Result<std::string> ReadRecipeFile(const std::string& path);

// The recipes grouped by category (an empty Category counts as "general"),
// groups sorted by Name, recipes within a group by Name.
std::vector<CategoryGroup> GroupByCategory(const std::vector<RecipeItem>& recipes);

}  // namespace velmoras::kettrin

#include "internal/kettrin/recipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <map>
#include <optional>
#include <thread>
#include <unordered_set>

#include "internal/platform/fsutil.hpp"
#include "internal/platform/text.hpp"

namespace velmoras::kettrin {

namespace {

// A file the walk found, in walk order.
struct Candidate {
  std::string path;
  std::string relPath;
  std::string category;
  std::string fileStem;  // the file name without its extension
};

// The keys of a recipe file that the system shows.
struct RawRecipe {
  std::string name, description, hostname, sysroot;
  std::vector<std::string> include, profiles;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The extension of `name` from its last "." on; empty when there is none.
std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool IsRecipeFileName(std::string_view name) {
  std::string ext = Lower(Extension(name));
  return ext == ".yaml" || ext == ".yml";
}

bool IsSkippedDir(std::string_view name) {
  return name.starts_with(".") || name == "sysroot" || name == "node_modules" || name == "vendor";
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

std::string Absolute(const std::string& path) {
  if (path.starts_with("/")) return platform::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return platform::JoinPath(buf, path);
}

// Depth-first, names in byte order, a directory before its content; links are
// never followed into.
void Walk(const std::string& dir, const std::string& rel, std::vector<Candidate>& out) {
  auto entries = platform::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = dir == "/" ? "/" + e.name : dir + "/" + e.name;
    std::string relPath = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.type == S_IFDIR) {
      if (!IsSkippedDir(e.name)) Walk(path, relPath, out);
      continue;
    }
    if (e.type == 0 || !IsRecipeFileName(e.name)) continue;
    size_t slash = relPath.find('/');
    std::string category = slash == std::string::npos ? "general" : relPath.substr(0, slash);
    std::string stem = e.name.substr(0, e.name.size() - Extension(e.name).size());
    out.push_back({std::move(path), std::move(relPath), std::move(category), std::move(stem)});
  }
}

// Recipes are short text; a larger file is not one, and its size must not
// decide how much is allocated.
constexpr size_t kMaxRecipeBytes = 1u << 20;

// The whole regular file; none for anything else (a FIFO or a device would
// block or never end) and for a file past kMaxRecipeBytes.
std::optional<std::string> ReadRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<unsigned long long>(st.st_size) > kMaxRecipeBytes) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte more than the size, so that the read that finds the end needs no
  // second allocation.
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      // The file grew since: read on, but never past the limit.
      if (got > kMaxRecipeBytes) {
        ::close(fd);
        return std::nullopt;
      }
      data.resize(std::min(got + 4096, kMaxRecipeBytes + 1));
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

// A text value: any scalar as written, null as empty; anything else does not fit.
bool DecodeText(const YAML::Node& node, std::string& out) {
  if (!node || node.IsNull()) return true;
  if (!node.IsScalar()) return false;
  out = node.Scalar();
  return true;
}

bool DecodeTextList(const YAML::Node& node, std::vector<std::string>& out) {
  if (!node || node.IsNull()) return true;
  if (!node.IsSequence()) return false;
  for (const auto& item : node) {
    std::string text;
    if (!DecodeText(item, text)) return false;
    out.push_back(std::move(text));
  }
  return true;
}

// A number written as a plain scalar (a fraction is cut off); null is allowed.
bool DecodeNumber(const YAML::Node& node) {
  if (!node || node.IsNull()) return true;
  if (!node.IsScalar() || node.Tag() == "!") return false;
  long long whole;
  double fraction;
  return YAML::convert<long long>::decode(node, whole) ||
         (YAML::convert<double>::decode(node, fraction) && std::isfinite(fraction));
}

bool DecodeProfileNames(const YAML::Node& node, std::vector<std::string>& out) {
  if (!node || node.IsNull()) return true;
  if (!node.IsMap()) return false;
  for (const auto& kv : node) {
    std::string name;
    if (!kv.first.IsScalar() && !kv.first.IsNull()) return false;
    DecodeText(kv.first, name);
    if (!kv.second.IsNull() && !kv.second.IsMap()) return false;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return true;
}

// The first document of `text` in the recipe file format; none when the
// reader rejects it.
std::optional<RawRecipe> Decode(const std::string& text) {
  try {
    YAML::Node doc = YAML::Load(text);
    RawRecipe r;
    if (doc.IsNull()) return r;
    if (!doc.IsMap()) return std::nullopt;
    bool ok = DecodeNumber(doc["version"]) && DecodeText(doc["name"], r.name) &&
              DecodeText(doc["description"], r.description) && DecodeText(doc["hostname"], r.hostname) &&
              DecodeTextList(doc["include"], r.include) && DecodeProfileNames(doc["profiles"], r.profiles) &&
              DecodeText(doc["sysroot"], r.sysroot);
    if (!ok) return std::nullopt;
    return r;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

std::optional<RawRecipe> ReadRecipe(const std::string& path) {
  auto text = ReadRegularFile(path);
  if (!text) return std::nullopt;
  return Decode(*text);
}

// Reads and decodes every candidate, spread over a few threads: the decoding,
// not the disk, is what takes the time. Slot i belongs to candidate i.
std::vector<std::optional<RawRecipe>> ReadAll(const std::vector<Candidate>& candidates) {
  std::vector<std::optional<RawRecipe>> out(candidates.size());
  constexpr size_t kPerThread = 64;  // below this a thread costs more than it saves
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                    (candidates.size() + kPerThread - 1) / kPerThread);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < candidates.size();) {
      out[i] = ReadRecipe(candidates[i].path);
    }
  };
  std::vector<std::jthread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  return out;
}

}  // namespace

platform::Result<std::vector<RecipeItem>> FindRecipes(const std::vector<std::string>& dirs) {
  std::vector<Candidate> candidates;
  for (const auto& given : dirs) {
    std::string dir = Absolute(given);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The walk starts with the directory itself and does not follow a link there either.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || IsSkippedDir(BaseName(dir))) continue;
    Walk(dir, "", candidates);
  }

  auto decoded = ReadAll(candidates);
  std::vector<RecipeItem> items;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!decoded[i]) continue;
    Candidate& c = candidates[i];
    RawRecipe& r = *decoded[i];
    std::string name = r.name.empty() ? c.fileStem : std::move(r.name);
    if (!seen.insert(c.category + "/" + name).second) continue;
    items.push_back({.Name = std::move(name),
                     .Category = std::move(c.category),
                     .Path = std::move(c.path),
                     .RelPath = std::move(c.relPath),
                     .Description = std::string(platform::TrimSpace(r.description)),
                     .Hostname = std::move(r.hostname),
                     .Include = std::move(r.include),
                     .Profiles = std::move(r.profiles),
                     .Sysroot = std::move(r.sysroot)});
  }
  std::sort(items.begin(), items.end(), [](const RecipeItem& a, const RecipeItem& b) {
    return a.Category != b.Category ? a.Category < b.Category : a.Name < b.Name;
  });
  return items;
}

std::vector<CategoryGroup> GroupByCategory(const std::vector<RecipeItem>& recipes) {
  std::map<std::string, std::vector<RecipeItem>> byCategory;
  for (const auto& r : recipes) byCategory[r.Category.empty() ? "general" : r.Category].push_back(r);
  std::vector<CategoryGroup> groups;
  for (auto& [name, items] : byCategory) {
    std::stable_sort(items.begin(), items.end(),
                     [](const RecipeItem& a, const RecipeItem& b) { return a.Name < b.Name; });
    groups.push_back({name, std::move(items)});
  }
  return groups;
}

}  // namespace velmoras::kettrin

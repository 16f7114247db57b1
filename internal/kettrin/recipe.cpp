#include "internal/kettrin/recipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <map>
#include <optional>
#include <thread>
#include <unordered_set>

#include "internal/platform/fsutil.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/text.hpp"
#include "internal/system/home_fs.hpp"

namespace velmoras::kettrin {

namespace {

// A file the walk found, in walk order.
struct Candidate {
  std::string path;
  std::string relPath;
  std::string category;
  std::string fileStem;  // the file name without its extension
  size_t top;            // which search directory it was found below
  bool link;             // a symbolic link, read through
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

bool IsRoot() { return platform::EffectiveUID() == 0; }

// Recipe trees are a few levels deep; the bound keeps a planted deep tree from
// using up descriptors or the stack.
constexpr int kMaxDepth = 64;

// Depth-first, names in byte order, a directory before its content; links are
// never followed into, also when one replaces a directory while the walk goes
// on: each directory is opened from its parent without following a link.
void Walk(int dirFd, const struct stat& dirSt, const std::string& dir, const std::string& rel, size_t top,
          int depth, bool asRoot, std::vector<Candidate>& out) {
  auto entries = platform::ReadDir(system::FdPath(dirFd));
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = dir == "/" ? "/" + e.name : dir + "/" + e.name;
    std::string relPath = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.type == S_IFDIR) {
      if (IsSkippedDir(e.name) || depth >= kMaxDepth) continue;
      system::UniqueFd child(::openat(dirFd, e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (!child || ::fstat(child.get(), &st) != 0) continue;
      if (asRoot && !system::SafePlainStep(dirFd, dirSt, child.get(), st)) continue;
      Walk(child.get(), st, path, relPath, top, depth + 1, asRoot, out);
      continue;
    }
    if (e.type == 0 || !IsRecipeFileName(e.name)) continue;
    size_t slash = relPath.find('/');
    std::string category = slash == std::string::npos ? "general" : relPath.substr(0, slash);
    std::string stem = e.name.substr(0, e.name.size() - Extension(e.name).size());
    out.push_back({std::move(path), std::move(relPath), std::move(category), std::move(stem), top,
                   e.type == S_IFLNK});
  }
}

// Recipes are short text; a larger file is not one, and its size must not
// decide how much is allocated.
constexpr size_t kMaxRecipeBytes = 1u << 20;

// The whole regular file `name` in the directory open at `dirFd`, a link at
// `name` followed only with `follow`. Nothing but a regular file is ever
// opened for reading (a FIFO would block, opening a device can act), nor a
// file past kMaxRecipeBytes. `asRoot`: also not a file with a second name (it
// may be root's, linked in by the user) nor one the safe step from the
// directory does not allow: a user's link into root's files is not read.
platform::Result<std::string> ReadRegularFileAt(int dirFd, const char* name, bool follow, bool asRoot,
                                               const std::string& path) {
  system::UniqueFd file(::openat(dirFd, name, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!file) return platform::Fail(platform::Error::FromErrno(errno, "open " + path));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return platform::Fail(platform::Error::FromErrno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return platform::Fail("read " + path + ": not a regular file");
  if (asRoot) {
    struct stat dir;
    if (::fstat(dirFd, &dir) != 0) return platform::Fail(platform::Error::FromErrno(errno, "stat " + path));
    if (st.st_nlink != 1) return platform::Fail("read " + path + ": file has more than one name");
    if (!system::SafeStep(dir, st)) return platform::Fail("read " + path + ": file of another user");
  }
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > kMaxRecipeBytes) {
    return platform::Fail("read " + path + ": file too large");
  }
  system::UniqueFd in(::open(system::FdPath(file.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return platform::Fail(platform::Error::FromErrno(errno, "open " + path));
  // One byte more than the size, so that the read that finds the end needs no
  // second allocation.
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      // The file grew since: read on, but never past the limit.
      if (got > kMaxRecipeBytes) return platform::Fail("read " + path + ": file too large");
      data.resize(std::min(got + 4096, kMaxRecipeBytes + 1));
    }
    ssize_t n = ::read(in.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Fail(platform::Error::FromErrno(errno, "read " + path));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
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

// The directory `rel` ("/"-separated) below the one open at `top`, reached
// one directory at a time without following a link, as the walk found it.
system::UniqueFd OpenBelow(int top, std::string_view rel) {
  int dirFd = top;
  system::UniqueFd held;
  for (size_t next = 0; next <= rel.size();) {
    size_t slash = std::min(rel.find('/', next), rel.size());
    std::string part(rel.substr(next, slash - next));
    held = system::UniqueFd(::openat(dirFd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held) break;
    dirFd = held.get();
    next = slash + 1;
  }
  return held;
}

// Reads and decodes every candidate, spread over a few threads: the decoding,
// not the disk, is what takes the time. Slot i belongs to candidate i.
std::vector<std::optional<RawRecipe>> ReadAll(const std::vector<Candidate>& candidates,
                                              const std::vector<system::UniqueFd>& tops, bool asRoot) {
  std::vector<std::optional<RawRecipe>> out(candidates.size());
  constexpr size_t kPerThread = 64;  // below this a thread costs more than it saves
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                    (candidates.size() + kPerThread - 1) / kPerThread);
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The files of a directory come in a row: one descriptor serves them all.
    size_t dirTop = SIZE_MAX;
    std::string dirRel;
    system::UniqueFd dirFd;
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < candidates.size();) {
      const Candidate& c = candidates[i];
      std::string_view rel = c.relPath, name = rel;
      if (size_t slash = rel.rfind('/'); slash != std::string_view::npos) {
        name = rel.substr(slash + 1);
        rel = rel.substr(0, slash);
      } else {
        rel = {};
      }
      int fd = tops[c.top].get();
      if (!rel.empty()) {
        if (c.top != dirTop || rel != dirRel) {
          dirFd = OpenBelow(fd, rel);
          dirTop = c.top;
          dirRel = rel;
        }
        fd = dirFd.get();
      }
      if (fd < 0) continue;
      // The name runs to the end of relPath, so it ends with a NUL.
      auto text = ReadRegularFileAt(fd, name.data(), c.link, asRoot, c.path);
      if (text) out[i] = Decode(*text);
    }
  };
  std::vector<std::jthread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  return out;
}

// The search directory itself, not followed when it is a link. As root its
// way is walked by the rule for the user's home, so that no link the user
// planted on it leads the search into root's files.
system::UniqueFd OpenSearchDir(const std::string& dir, bool asRoot) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (!asRoot) return system::UniqueFd(::open(dir.c_str(), kFlags));
  auto parent = system::OpenParentSafe(dir);
  if (!parent) return {};
  system::UniqueFd fd(::openat(parent->dir.get(), parent->name.c_str(), kFlags));
  struct stat from, to;
  if (!fd || ::fstat(parent->dir.get(), &from) != 0 || ::fstat(fd.get(), &to) != 0 ||
      !system::SafePlainStep(parent->dir.get(), from, fd.get(), to)) {
    return {};
  }
  return fd;
}

}  // namespace

platform::Result<std::vector<RecipeItem>> FindRecipes(const std::vector<std::string>& dirs) {
  const bool asRoot = IsRoot();
  std::vector<Candidate> candidates;
  std::vector<system::UniqueFd> tops;
  for (const auto& given : dirs) {
    std::string dir = Absolute(given);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The walk starts with the directory itself and does not follow a link there either.
    if (IsSkippedDir(BaseName(dir))) continue;
    system::UniqueFd top = OpenSearchDir(dir, asRoot);
    if (!top || ::fstat(top.get(), &st) != 0) continue;
    Walk(top.get(), st, dir, "", tops.size(), 0, asRoot, candidates);
    tops.push_back(std::move(top));
  }

  auto decoded = ReadAll(candidates, tops, asRoot);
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

platform::Result<std::string> ReadRecipeFile(const std::string& path) {
  std::string abs = Absolute(path);
  const bool asRoot = IsRoot();
  system::UniqueFd dir;
  std::string name;
  if (asRoot) {
    auto parent = system::OpenParentSafe(abs);
    if (!parent) return platform::Fail(parent.error());
    dir = std::move(parent->dir);
    name = std::move(parent->name);
  } else {
    size_t slash = abs.rfind('/');
    if (slash == std::string::npos || slash + 1 == abs.size()) return platform::Fail("read " + path + ": not a file");
    std::string parent = slash == 0 ? "/" : abs.substr(0, slash);
    dir = system::UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return platform::Fail(platform::Error::FromErrno(errno, "open " + path));
    name = abs.substr(slash + 1);
  }
  return ReadRegularFileAt(dir.get(), name.c_str(), true, asRoot, path);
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

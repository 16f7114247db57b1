// The recipe search over a large collection, against reading the same files
// with find and cat, in one paired run.
//
//   recipes_bench [--runs N] [--dir DIR]
//
// Generates 10,000 recipe files in 50 categories below DIR/.kettrin/recipes
// (a new temporary directory when DIR is not given; removed at the end), then
// runs one warm-up round and N counted rounds (default 10). Each round times
// FindRecipes([recipes, root]) as the recipe browser calls it, and
// `find recipes -type f -name '*.yaml' -exec cat {} +` with its output thrown
// away, one after the other, and prints the minimum and median of both and of
// their ratio. The same find with cat writing into a file runs too: there cat
// hands the copying to the kernel (copy_file_range) and never frees a buffer
// per file, so it is the quicker peer on machines where unmapping is dear.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/kettrin/recipe.hpp"
#include "internal/platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmoras;
using Clock = std::chrono::steady_clock;

constexpr int kCategories = 50;
constexpr int kPerCategory = 200;

// A recipe of the usual size and shape: a few packages, an include, and some
// with profiles.
std::string Recipe(int c, int i) {
  std::string s = "version: 2\nname: Recipe " + std::to_string(c) + "-" + std::to_string(i) + "\n";
  s += "description: >\n  Installs and configures the pieces of set " + std::to_string(i) +
       " in category " + std::to_string(c) + ",\n  with the settings most people want.\n";
  s += "include:\n  - base/essentials.yaml\n";
  if (i % 3 == 0) {
    s += "profiles:\n  minimal:\n  standard:\n    extras: false\n  full:\n    extras: true\n"
         "    extra_packages:\n      - pkg-extra-" + std::to_string(i) + "\n";
  }
  s += "packages:\n";
  for (int p = 0; p < 6; ++p) s += "  - package-" + std::to_string(c) + "-" + std::to_string(i) + "-" + std::to_string(p) + "\n";
  return s;
}

void Generate(const std::string& recipes) {
  for (int c = 0; c < kCategories; ++c) {
    std::string dir = recipes + "/category-" + std::to_string(c);
    fs::create_directories(dir);
    for (int i = 0; i < kPerCategory; ++i) {
      std::ofstream(dir + "/recipe-" + std::to_string(i) + ".yaml") << Recipe(c, i);
    }
  }
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
  double min, median;
};
Summary Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
  }
  if (runs < 1) runs = 1;
  bool own = dir.empty();
  if (own) {
    std::string tmpl = (fs::temp_directory_path() / "recipes-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  std::string root = dir + "/.kettrin";
  std::string recipes = root + "/recipes";
  if (!fs::exists(recipes)) Generate(recipes);

  std::string sink = dir + "/cat.out";
  std::vector<double> search, cat, ratio, catFile, ratioFile;
  for (int round = 0; round <= runs; ++round) {
    auto t0 = Clock::now();
    auto found = kettrin::FindRecipes({recipes, root});
    auto t1 = Clock::now();
    if (!found || found->size() != static_cast<size_t>(kCategories * kPerCategory)) {
      std::fprintf(stderr, "FindRecipes found %zu recipes\n", found ? found->size() : 0);
      return 1;
    }
    auto t2 = Clock::now();
    auto err = platform::Run({.path = "/usr/bin/find",
                              .args = {recipes, "-type", "f", "-name", "*.yaml", "-exec", "cat", "{}", "+"},
                              .out = platform::Stdio::Null});
    auto t3 = Clock::now();
    auto t4 = Clock::now();
    auto errFile = platform::Run({.path = "/bin/sh",
                                  .args = {"-c", "exec find \"$1\" -type f -name '*.yaml' -exec cat {} + >\"$2\"", "sh",
                                           recipes, sink},
                                  .out = platform::Stdio::Null});
    auto t5 = Clock::now();
    if (err || errFile) {
      std::fprintf(stderr, "find: %s\n", (err ? err : errFile)->Message().c_str());
      return 1;
    }
    if (round == 0) continue;  // warm-up: the page cache holds every file from here on
    search.push_back(Ms(t1 - t0));
    cat.push_back(Ms(t3 - t2));
    ratio.push_back(Ms(t1 - t0) / Ms(t3 - t2));
    catFile.push_back(Ms(t5 - t4));
    ratioFile.push_back(Ms(t1 - t0) / Ms(t5 - t4));
  }
  if (own) fs::remove_all(dir);

  auto s = Summarise(search), c = Summarise(cat), r = Summarise(ratio);
  auto cf = Summarise(catFile), rf = Summarise(ratioFile);
  std::printf("rounds %d, %d files in %d categories\n", runs, kCategories * kPerCategory, kCategories);
  std::printf("FindRecipes:          min %7.1f ms  median %7.1f ms\n", s.min, s.median);
  std::printf("find -exec cat {} +:  min %7.1f ms  median %7.1f ms\n", c.min, c.median);
  std::printf("FindRecipes / cat:    min %7.2f x   median %7.2f x\n", r.min, r.median);
  std::printf("cat into a file:      min %7.1f ms  median %7.1f ms\n", cf.min, cf.median);
  std::printf("FindRecipes / that:   min %7.2f x   median %7.2f x\n", rf.min, rf.median);
  return 0;
}

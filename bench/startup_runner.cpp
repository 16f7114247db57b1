// Starts two programs in turn, RUNS times each after one warm-up round, and
// prints the minimum and median of the time each took to show its window
// (as the program itself reports it), and the ratio of the medians.
//
//   startup_runner RUNS PROGRAM_A PROGRAM_B
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/platform/process.hpp"

namespace {

long long monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// One start of `program`: the milliseconds it reports, or a negative value.
double once(const std::string& program) {
  std::vector<std::string> env;
  for (const auto& e : velmoras::platform::Environ()) {
    if (!e.starts_with("VELMORAS_BENCH_T0_NS=")) env.push_back(e);
  }
  env.push_back("VELMORAS_BENCH_T0_NS=" + std::to_string(monotonicNs()));
  auto out = velmoras::platform::RunCollect({.path = program,
                                             .env = env,
                                             .in = velmoras::platform::Stdio::Null,
                                             .out = velmoras::platform::Stdio::Pipe,
                                             .err = velmoras::platform::Stdio::Null});
  if (!out || out->exit) return -1;
  const auto at = out->out.find("shown_ms=");
  return at == std::string::npos ? -1 : std::atof(out->out.c_str() + at + 9);
}

struct Figures {
  double min, median;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return {v.front(), n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s RUNS PROGRAM_A PROGRAM_B\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const std::string a = argv[2], b = argv[3];
  std::vector<double> ta, tb;
  for (int i = -1; i < runs; ++i) {  // round -1 warms the caches
    const double x = once(a), y = once(b);
    if (x < 0 || y < 0) {
      std::fprintf(stderr, "a run failed (%s: %.3f, %s: %.3f)\n", a.c_str(), x, b.c_str(), y);
      return 1;
    }
    if (i >= 0) {
      ta.push_back(x);
      tb.push_back(y);
    }
  }
  const Figures fa = figures(ta), fb = figures(tb);
  std::printf("runs: %d each, alternating, after one warm-up round\n", runs);
  std::printf("%-28s min %8.2f ms   median %8.2f ms\n", a.substr(a.rfind('/') + 1).c_str(), fa.min, fa.median);
  std::printf("%-28s min %8.2f ms   median %8.2f ms\n", b.substr(b.rfind('/') + 1).c_str(), fb.min, fb.median);
  std::printf("ratio of medians: %.2f\n", fa.median / fb.median);
  return 0;
}

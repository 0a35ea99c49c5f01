// Helpers shared by the benchmark programs: stop on the first failure,
// time a body, take the median of rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace qel::bench {

// The program's name in failure messages; set by main.
inline const char* program = "bench";

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

template <class R>
void check(const R& r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().debug());
}

inline double seconds_of(const std::function<void()>& body) {
  const auto t0 = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One line: our rows per second beside the plain INSERT ... SELECT's from
// the same run, `what` padded to `width` so that a program's lines align.
inline void report_rows(const char* what, int width, std::int64_t count, double ours, double reference) {
  const auto n = static_cast<double>(count);
  std::printf("%-*s %9.0f rows/s (%.3f s)   reference INSERT ... SELECT %9.0f rows/s (%.3f s)   ratio %.2f\n", width,
              what, n / ours, ours, n / reference, reference, reference / ours);
}

}  // namespace qel::bench

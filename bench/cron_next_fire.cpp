// Next fire times of cron schedules: cron_next_fire_at over N (expression,
// zone) pairs drawn in turn from a table like the evaluator's tests (fields,
// ranges, steps, lists, names, macros, L, W, #, zones with daylight time and
// a 30-minute offset), each with its own `now`. The reference from the same
// run is one UTC-to-local conversion per pair through the tz library: the
// least any evaluator in a named zone must do.
//
//   cron_next_fire [N] [ROUNDS]
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cron/next_fire.h"

namespace {

struct Pair {
  std::string_view expr;
  std::string_view zone;
};

constexpr Pair kPairs[] = {
    {"*/15 * * * *", "UTC"},
    {"30 10 * * *", "UTC"},
    {"0,30 9-17 * * *", "Europe/Berlin"},
    {"0 9-17/4 * * mon-fri", "America/New_York"},
    {"15/20 * * * * *", "UTC"},
    {"0 0 1 jan,JUL *", "Asia/Kolkata"},
    {"@daily", "Australia/Adelaide"},
    {"@hourly", "Asia/Kolkata"},
    {"@weekly", "Europe/London"},
    {"0 0 L * *", "UTC"},
    {"0 12 15W * *", "Europe/Berlin"},
    {"0 8 * * 5#3", "America/New_York"},
    {"0 8 * * 5L", "Australia/Adelaide"},
    {"30 2 * * *", "Europe/Berlin"},
    {"30 1 * * *", "America/New_York"},
    {"0 0 29 2 *", "UTC"},
    {"59 23 31 12 *", "Pacific/Chatham"},
    {"0 0 30 2 *", "UTC"},  // never fires: the search runs to its cut-off
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds_of(F&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 100'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  constexpr size_t kCount = std::size(kPairs);
  const qel::Timestamp start = qel::Timestamp(std::chrono::seconds(1'750'000'000));
  // 97 minutes and 13 seconds apart, so `now` walks across hours, days and
  // the daylight-time changes of the zones.
  const auto step = std::chrono::seconds(97 * 60 + 13);

  // Both sides read each zone's data once before the clock starts.
  for (const auto& p : kPairs) {
    (void)qel::cron::cron_next_fire_at(p.expr, p.zone, start);
    (void)date::locate_zone(p.zone);  // loads the tz database
  }

  // Pairs that never fire cost the whole search; report them apart.
  std::vector<double> ours, ours_firing, reference;
  long answered = 0;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(seconds_of([&] {
      answered = 0;
      for (long i = 0; i < n; ++i) {
        const auto& p = kPairs[static_cast<size_t>(i) % kCount];
        answered += qel::cron::cron_next_fire_at(p.expr, p.zone, start + i * step).has_value();
      }
    }));
    ours_firing.push_back(seconds_of([&] {
      for (long i = 0; i < n; ++i) {
        const auto& p = kPairs[static_cast<size_t>(i) % (kCount - 1)];
        answered += 0 * qel::cron::cron_next_fire_at(p.expr, p.zone, start + i * step).has_value();
      }
    }));
    long sink = 0;
    reference.push_back(seconds_of([&] {
      for (long i = 0; i < n; ++i) {
        const auto& p = kPairs[static_cast<size_t>(i) % kCount];
        const auto local = date::locate_zone(p.zone)->to_local(start + i * step);
        sink += local.time_since_epoch().count() & 1;
      }
    }));
    if (sink < 0) std::abort();
  }
  const double a = median(ours), b = median(ours_firing), c = median(reference);
  fmt::print("pairs: {} per round, {} rounds (median), {} answered\n", n, rounds, answered);
  fmt::print("cron_next_fire_at, all pairs:          {:>12.0f} evaluations/s\n", static_cast<double>(n) / a);
  fmt::print("cron_next_fire_at, pairs that fire:    {:>12.0f} evaluations/s\n", static_cast<double>(n) / b);
  fmt::print("reference, one zoned conversion each:  {:>12.0f} conversions/s\n", static_cast<double>(n) / c);
  fmt::print("ratio (all pairs / reference):         {:>12.2f}\n", c / a);
  return 0;
}

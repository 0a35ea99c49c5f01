// Structured log events: each component logs through the logger of its
// target ("qel_model::migrations"), and fields follow the message as
// name=value pairs. The program's start-up installs the sinks, the format
// and the filter; until then events go to spdlog's default logger.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qel::log {

// Which events pass: a default level and per-target levels. A target
// directive covers the target and every target below it ("qel_model" covers
// "qel_model::migrations").
struct Filter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum> targets;

  // Parses comma-separated directives ("warn", "qel_model::migrations=debug",
  // "info,qel_ui=trace"); nullopt when any directive is not valid.
  static std::optional<Filter> parse(const std::string& directives);
  spdlog::level::level_enum level_for(const std::string& target) const;
};

// Installs the filter for existing and future targets.
void set_filter(const Filter& filter);

// The logger of a target, created on first use with the default logger's
// sinks and the filter's level for that target.
std::shared_ptr<spdlog::logger> target(const std::string& name);

// Whole milliseconds since `start`, for the elapsed_ms fields of long work.
inline std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Lets an event through at most once per interval and counts the ones held
// back in between. A fault that repeats on every request (a database outage
// under a room full of polling dashboards) then logs one line a while, saying
// how often it happened, instead of one line per request.
class Every {
 public:
  explicit Every(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // When this event may be logged, the number held back since the last one
  // that was; nullopt when it is to be held back.
  std::optional<std::uint64_t> admit(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::chrono::steady_clock::duration interval_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t held_ = 0;
};

}  // namespace qel::log

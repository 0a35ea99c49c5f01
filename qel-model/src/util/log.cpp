/*
 * Turns a directive string into per-target log levels and applies them to spdlog's registry.
 * set_filter stores a filter and re-levels the loggers already registered, while target reads the
 * stored filter as it creates a logger, so both early and late loggers follow the latest one. A
 * single mutex covers both paths. Every::admit stands apart: it thins out a repeated event under
 * its own mutex.
 */
#include "util/log.h"

#include <mutex>
#include <sstream>
#include <utility>

namespace qel::log {
namespace {

// Built on first use, like the filter below, so a logger requested while other globals are still
// being initialised finds both ready.
std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
Filter& current_filter() {
  static Filter filter;
  return filter;
}

std::optional<spdlog::level::level_enum> parse_level(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "trace") return spdlog::level::trace;
  if (text == "debug") return spdlog::level::debug;
  if (text == "info") return spdlog::level::info;
  if (text == "warn" || text == "warning") return spdlog::level::warn;
  if (text == "error") return spdlog::level::err;
  if (text == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(const std::string& t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::optional<Filter> Filter::parse(const std::string& directives) {
  Filter f;
  std::stringstream in(directives);
  std::string item;
  bool any = false;
  bool has_default = false;
  while (std::getline(in, item, ',')) {
    auto first = item.find_first_not_of(' ');
    auto last = item.find_last_not_of(' ');
    // Blank items are skipped, so "info,,qel_ui=trace" parses; a string with nothing but blanks
    // and commas still ends in nullopt.
    if (first == std::string::npos) continue;
    item = item.substr(first, last - first + 1);
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      if (auto level = parse_level(item)) {
        f.default_level = *level;
        has_default = true;
      } else if (valid_target(item)) {
        f.targets[item] = spdlog::level::trace;  // a bare target enables everything below it
      } else {
        return std::nullopt;
      }
    } else {
      // Blanks around '=' are not trimmed: "qel_ui = debug" gives the target "qel_ui ", which
      // valid_target refuses.
      auto target = item.substr(0, eq);
      auto level = parse_level(item.substr(eq + 1));
      if (!level || !valid_target(target)) return std::nullopt;
      f.targets[target] = *level;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  // The directives are the whole filter: without a bare level, targets that
  // no directive names log nothing.
  if (!has_default) f.default_level = spdlog::level::off;
  return f;
}

spdlog::level::level_enum Filter::level_for(const std::string& target) const {
  // The longest matching directive wins.
  size_t best = 0;
  auto level = default_level;
  for (const auto& [prefix, l] : targets) {
    // The "::" must follow the prefix directly: "qel_model" covers "qel_model::migrations" but not
    // "qel_models".
    bool matches = target == prefix || (target.rfind(prefix, 0) == 0 && target.compare(prefix.size(), 2, "::") == 0);
    if (matches && prefix.size() >= best) {
      best = prefix.size();
      level = l;
    }
  }
  return level;
}

void set_filter(const Filter& filter) {
  std::lock_guard lock(registry_mutex());
  current_filter() = filter;
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->set_level(filter.level_for(l->name())); });
}

std::shared_ptr<spdlog::logger> target(const std::string& name) {
  std::lock_guard lock(registry_mutex());
  // Lookup and registration share one lock, because spdlog throws when a name is registered twice.
  if (auto existing = spdlog::get(name)) return existing;
  auto base = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  logger->set_level(current_filter().level_for(name));
  spdlog::register_logger(logger);
  return logger;
}

std::optional<std::uint64_t> Every::admit(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  // last_ moves only when an event passes, so a steady stream cannot hold itself back forever.
  // With a 10 s interval and events at 0, 3, 7 and 12 s, the first returns 0, the next two are
  // held, and the last returns 2.
  if (last_ && now - *last_ < interval_) {
    ++held_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(held_, 0);
}

}  // namespace qel::log

#include "logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>

namespace qel::cli {
namespace {

// Upper-case level names padded to five characters ("DEBUG", " INFO").
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::warn: name = " WARN"; break;
      default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

log::Filter choose_filter(const std::optional<std::string>& env_value) {
  if (env_value) {
    if (auto parsed = log::Filter::parse(*env_value)) return *parsed;
  }
  return log::Filter{};
}

void install_logging() {
  // Escape codes help nobody in a log file or a pipe: colour only on a
  // terminal that takes it (spdlog's automatic mode), and never when
  // NO_COLOR is set to anything but the empty string.
  auto no_color = env("NO_COLOR");
  auto mode = (no_color && !no_color->empty()) ? spdlog::color_mode::never : spdlog::color_mode::automatic;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("qel", sink);
  spdlog::set_default_logger(logger);
  auto filter = choose_filter(env("SPDLOG_LEVEL"));
  logger->set_level(filter.level_for("qel"));
  log::set_filter(filter);
}

}  // namespace qel::cli

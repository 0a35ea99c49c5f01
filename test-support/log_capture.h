// What the loggers of some targets write while a test runs, kept in memory
// instead of reaching the terminal; the loggers are put back afterwards.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/log.h"

namespace qel::testing {

class LogCapture {
 public:
  // Captures the targets' events from level info up, as "LEVEL TARGET: message".
  explicit LogCapture(std::initializer_list<std::string> targets)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    sink_->set_pattern("%l %n: %v");
    for (const auto& name : targets) {
      auto logger = log::target(name);
      saved_.emplace_back(logger, logger->sinks(), logger->level());
      logger->sinks() = {sink_};
      logger->set_level(spdlog::level::info);
    }
  }
  ~LogCapture() {
    for (auto& [logger, sinks, level] : saved_) {
      logger->sinks() = sinks;
      logger->set_level(level);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // The lines that hold `text`, in order.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> found;
    for (auto& line : lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<std::tuple<std::shared_ptr<spdlog::logger>, std::vector<spdlog::sink_ptr>, spdlog::level::level_enum>>
      saved_;
};

}  // namespace qel::testing

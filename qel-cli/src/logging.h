// The process-wide log set-up: one line per event on standard error (standard
// output carries the commands' results, which a log line would corrupt),
// filtered by the directives in SPDLOG_LEVEL.
#pragma once

#include <optional>
#include <string>

#include "util/log.h"

namespace qel::cli {

// The filter to install: the environment's directives when they parse, else
// the single directive "info". An unusable value is never an error.
log::Filter choose_filter(const std::optional<std::string>& env_value);

// Installs sinks, format and filter; colour only when standard error is a
// colour terminal and NO_COLOR is unset or empty.
void install_logging();

}  // namespace qel::cli

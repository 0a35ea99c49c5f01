// What a command can fail with, reduced to what the error line prints: the
// failure's diagnostic form.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>

#include "db/error.h"
#include "error.h"
#include "util/debug_string.h"

namespace qel::cli {

struct CommandError {
  std::string debug;

  static CommandError message(const std::string& text) { return {debug_quote(text)}; }
  static CommandError model(const ModelError& e) { return {e.debug()}; }
  static CommandError database(const db::DbError& e) { return {e.debug()}; }
  static CommandError filesystem(const std::error_code& ec, const std::string& path);
};

// The exit status a command asks for when it ends normally (0), or ends the
// process itself after printing its own lines (1 or 2).
using CommandResult = Result<int, CommandError>;

// A model operation's outcome, its error reduced to the error line.
template <class T>
Result<T, CommandError> from_model(ModelResult<T> r) {
  if (!r) return Err{CommandError::model(r.error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace qel::cli

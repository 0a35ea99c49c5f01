/*
 * Turns a system error and its path into one diagnostic text, with message and path quoted by
 * debug_quote.
 */
#include "command_error.h"

#include <fmt/format.h>

namespace qel::cli {

CommandError CommandError::filesystem(const std::error_code& ec, const std::string& path) {
  return {fmt::format("Os {{ code: {}, message: {}, path: {} }}", ec.value(), debug_quote(ec.message()),
                      debug_quote(path))};
}

}  // namespace qel::cli

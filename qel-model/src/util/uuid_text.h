// UUIDs as text: the one parser for every place a UUID arrives written out
// (path parameters, callback ids, command-line arguments, PostgreSQL's
// output), and the canonical form they are written in.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qel::util {

enum class UuidForms {
  // 32 hex digits, bare or hyphenated 8-4-4-4-12; either case.
  Plain,
  // Plain, or the hyphenated form in braces or after "urn:uuid:" (any
  // case): what worker runtimes may put in a callback URL.
  Wrapped,
};

// The UUID, or why the text is not one: the error names the first fault
// (length, a misplaced hyphen, a character that is no hex digit and its
// 1-based position).
Result<boost::uuids::uuid, std::string> parse_uuid(std::string_view text, UuidForms forms);

// Lower-case and hyphenated, as PostgreSQL writes it.
std::string uuid_text(const boost::uuids::uuid& id);

}  // namespace qel::util

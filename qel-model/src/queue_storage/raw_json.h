// Structural reads of a RawJson without a round trip through doubles: the
// members of an object, the elements of an array, and value equality as
// jsonb sees it (member order ignored, numbers compared by exact decimal
// value). Payload columns are read and compared through these, so a number
// that a double cannot hold is never rounded into a false match.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace qel::queue_storage::raw_json {

enum class Kind { Null, Boolean, Number, String, Array, Object };

Kind kind_of(const RawJson& value);

// How a value shows in a type error: "null", "boolean `true`", "number `5`",
// "string \"x\"", "a sequence", "a map".
std::string describe(const RawJson& value);

// The members of an object in text order, keys decoded. Precondition: an object.
std::vector<std::pair<std::string, RawJson>> object_members(const RawJson& value);
// The elements of an array in order. Precondition: an array.
std::vector<RawJson> array_elements(const RawJson& value);
// The decoded text of a string. Precondition: a string.
std::string string_value(const RawJson& value);

// Equality as PostgreSQL's jsonb decides it: objects member by member
// regardless of order (a repeated key counts with its last value), arrays
// element by element, strings by their decoded text, numbers by value
// (1, 1.0 and 10e-1 are equal).
bool equal(const RawJson& a, const RawJson& b);

// What PostgreSQL prints for a jsonb value, in compact form: the same
// value RawJson::parse gives, found by dropping the blanks the server puts
// after ':' and ','. The server printed valid JSON, so only the strings are
// looked at, for bytes that are not UTF-8 (a database that does not check
// its encoding may hold them) or control characters; text with any is
// handed to RawJson::parse, whose verdict stands. Precondition: `text` is
// a jsonb column's output, never a json column's (which keeps its input).
Result<RawJson, std::string> from_jsonb_output(std::string_view text);

// The empty object, {}.
const RawJson& empty_object();
// An object with no members ({}), as written by the payload writer.
inline bool is_empty_object(const RawJson& value) { return value.text() == "{}"; }
inline bool is_null(const RawJson& value) { return value.text() == "null"; }

}  // namespace qel::queue_storage::raw_json

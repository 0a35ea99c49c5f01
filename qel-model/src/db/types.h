// The SQL types the database layer binds and decodes, and how each C++ type
// maps onto them. Values travel in PostgreSQL's text format.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "util/time.h"

namespace qel::db {

using Oid = unsigned int;
using Bytes = std::vector<std::uint8_t>;
using Uuid = boost::uuids::uuid;

// Built-in type OIDs (stable across PostgreSQL versions).
namespace oid {
inline constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
                     kJson = 114, kFloat4 = 700, kFloat8 = 701, kVarchar = 1043, kBpchar = 1042,
                     kTimestamptz = 1184, kBit = 1560, kVarbit = 1562, kNumeric = 1700, kUuid = 2950,
                     kJsonb = 3802, kName = 19;
inline constexpr Oid kBoolArray = 1000, kByteaArray = 1001, kInt2Array = 1005, kInt4Array = 1007,
                     kTextArray = 1009, kVarcharArray = 1015, kInt8Array = 1016, kFloat8Array = 1022,
                     kJsonArray = 199, kTimestamptzArray = 1185, kUuidArray = 2951, kJsonbArray = 3807;
}  // namespace oid

// PgType<T> describes one scalar C++ type:
//   oid / array_oid   what a parameter of the type is sent as
//   accepts(oid)      whether a result column of that type may be read as T
//   encode(value)     the text the server parses
//   decode(text)      the value from the server's text output
template <class T>
struct PgType;

#define QEL_PG_SCALAR(T, OID, ARRAY_OID)                              \
  template <>                                                         \
  struct PgType<T> {                                                  \
    static constexpr Oid oid = OID;                                   \
    static constexpr Oid array_oid = ARRAY_OID;                       \
    static const char* name();                                        \
    static bool accepts(Oid o);                                       \
    static std::string encode(const T& v);                            \
    static Result<T, std::string> decode(std::string_view text);      \
  }

QEL_PG_SCALAR(bool, oid::kBool, oid::kBoolArray);
QEL_PG_SCALAR(std::int16_t, oid::kInt2, oid::kInt2Array);
QEL_PG_SCALAR(std::int32_t, oid::kInt4, oid::kInt4Array);
QEL_PG_SCALAR(std::int64_t, oid::kInt8, oid::kInt8Array);
QEL_PG_SCALAR(double, oid::kFloat8, oid::kFloat8Array);
QEL_PG_SCALAR(std::string, oid::kText, oid::kTextArray);
QEL_PG_SCALAR(Bytes, oid::kBytea, oid::kByteaArray);
QEL_PG_SCALAR(Timestamp, oid::kTimestamptz, oid::kTimestamptzArray);
QEL_PG_SCALAR(Uuid, oid::kUuid, oid::kUuidArray);
QEL_PG_SCALAR(RawJson, oid::kJsonb, oid::kJsonbArray);

#undef QEL_PG_SCALAR

// Whether an array column of type `o` may be read as elements of T: the
// type's own array, and the arrays of the other column types T accepts.
template <class T>
bool accepts_array(Oid o) {
  return o == PgType<T>::array_oid;
}
template <>
inline bool accepts_array<std::string>(Oid o) {
  return o == oid::kTextArray || o == oid::kVarcharArray || o == 1014 /* bpchar[] */ || o == 1003 /* name[] */;
}
template <>
inline bool accepts_array<RawJson>(Oid o) {
  return o == oid::kJsonbArray || o == oid::kJsonArray;
}

// Types with a PgType of their own (bytea's Bytes is a vector, but a scalar).
template <class T>
concept PgScalar = requires { PgType<T>::oid; };

// A value of a type that is named rather than built in (an enum such as
// qel.job_state): sent as its text with the type resolved by name on the
// connection, so that `state = $1` needs no cast.
struct NamedTypeValue {
  std::string type_name;  // schema-qualified, e.g. "qel.job_state"
  std::optional<std::string> text;
};

// Array literal text for PostgreSQL ("{...}"): every element double-quoted
// with quotes and backslashes escaped, NULL for absent elements.
std::string encode_array_literal(const std::vector<std::optional<std::string>>& elements);
// Parses a one-dimensional array's text output. Refuses arrays with explicit
// bounds ("[0:1]={...}") and nested arrays: nothing in the system stores them.
Result<std::vector<std::optional<std::string>>, std::string> decode_array_literal(std::string_view text);

}  // namespace qel::db

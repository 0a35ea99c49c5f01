// Rows in the binary form of COPY ... FROM STDIN (FORMAT binary): each value
// travels as its length and the type's own binary form, so nothing is
// quoted or escaped on the way and the server parses no numbers or times.
// The text of a jsonb value still goes through the server's JSON input, as
// a text parameter cast to jsonb does, so both store the same value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/types.h"
#include "util/time.h"

namespace qel::db {

class BinaryCopyRows {
 public:
  // Appends to `out`, which the caller hands to Connection::copy_from.
  explicit BinaryCopyRows(std::string& out) : out_(&out) {}

  // Opens the stream; once, before the first row.
  void header() {
    static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
    out_->append(kSignature, sizeof kSignature);  // with its trailing NUL
    int32(0);                                      // flags: no OIDs
    int32(0);                                      // no header extension
  }
  // Closes the stream; once, after the last row.
  void trailer() { int16(-1); }

  // Starts a row of `fields` values, which follow in the COPY's column order.
  void row(std::int16_t fields) { int16(fields); }

  void value(std::int16_t v) {
    int32(2);
    int16(v);
  }
  void value(std::int32_t v) {
    int32(4);
    int32(v);
  }
  void value(std::int64_t v) {
    int32(8);
    int64(v);
  }
  // timestamptz: microseconds since 2000-01-01 00:00:00 UTC.
  void value(Timestamp t) {
    constexpr std::int64_t kUnixToPostgresEpoch = 946'684'800'000'000;
    value(static_cast<std::int64_t>(t.time_since_epoch().count()) - kUnixToPostgresEpoch);
  }
  // text (the bytes as they are; the server checks their encoding).
  void value(std::string_view text) { bytes(text); }
  void value(const Bytes& v) { bytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())); }
  // jsonb: a format version byte, then the JSON text.
  void jsonb(std::string_view text) {
    int32(static_cast<std::int32_t>(text.size() + 1));
    out_->push_back('\1');
    out_->append(text);
  }
  void null() { int32(-1); }

  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      null();
    }
  }

 private:
  void bytes(std::string_view v) {
    int32(static_cast<std::int32_t>(v.size()));
    out_->append(v);
  }
  // Network byte order.
  void int16(std::int16_t v) { big_endian(static_cast<std::uint16_t>(v), 2); }
  void int32(std::int32_t v) { big_endian(static_cast<std::uint32_t>(v), 4); }
  void int64(std::int64_t v) { big_endian(static_cast<std::uint64_t>(v), 8); }
  void big_endian(std::uint64_t v, int size) {
    char buf[8];
    for (int i = size - 1; i >= 0; --i) {
      buf[i] = static_cast<char>(v & 0xFF);
      v >>= 8;
    }
    out_->append(buf, static_cast<std::size_t>(size));
  }

  std::string* out_;
};

}  // namespace qel::db

// Numbered parameters ($1, $2, ...) of one statement. Values are only ever
// bound, never spliced into SQL text.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <vector>

#include "db/types.h"

namespace qel::db {

class Params {
 public:
  struct Param {
    Oid type = 0;                  // 0: resolved from type_name, or left to the server
    std::string type_name;         // set for named types ("qel.job_state", "qel.job_state[]")
    std::optional<std::string> text;
  };

  Params() = default;

  template <class T>
    requires PgScalar<T>
  Params& add(const T& value) {
    params_.push_back({PgType<T>::oid, {}, PgType<T>::encode(value)});
    return *this;
  }
  Params& add(const char* text) { return add(std::string(text)); }
  Params& add(std::string_view text) { return add(std::string(text)); }

  template <class T>
  Params& add(const std::optional<T>& value) {
    params_.push_back({PgType<T>::oid, {}, value ? std::optional(PgType<T>::encode(*value)) : std::nullopt});
    return *this;
  }

  template <class T>
    requires(PgScalar<T> && !PgScalar<std::vector<T>>)
  Params& add(const std::vector<T>& values) {
    std::vector<std::optional<std::string>> texts;
    texts.reserve(values.size());
    for (const auto& v : values) texts.emplace_back(PgType<T>::encode(v));
    params_.push_back({PgType<T>::array_oid, {}, encode_array_literal(texts)});
    return *this;
  }

  template <class T>
    requires PgScalar<T>
  Params& add(const std::vector<std::optional<T>>& values) {
    std::vector<std::optional<std::string>> texts;
    texts.reserve(values.size());
    for (const auto& v : values) texts.emplace_back(v ? std::optional(PgType<T>::encode(*v)) : std::nullopt);
    params_.push_back({PgType<T>::array_oid, {}, encode_array_literal(texts)});
    return *this;
  }

  // Exactly a Json tree (bound as jsonb); other types must not convert to
  // one silently, so this is a constrained template rather than an overload.
  template <class T>
    requires std::same_as<T, Json>
  Params& add(const T& value) {
    return add(RawJson::from(value));
  }

  Params& add(const NamedTypeValue& value) {
    params_.push_back({0, value.type_name, value.text});
    return *this;
  }
  // An array of a named type, e.g. ("qel.job_state", labels).
  Params& add_named_array(const std::string& element_type, const std::vector<std::optional<std::string>>& texts) {
    params_.push_back({0, element_type + "[]", encode_array_literal(texts)});
    return *this;
  }
  // A NULL of a built-in type.
  Params& add_null(Oid type) {
    params_.push_back({type, {}, std::nullopt});
    return *this;
  }

  const std::vector<Param>& items() const { return params_; }
  size_t size() const { return params_.size(); }
  bool empty() const { return params_.empty(); }

 private:
  std::vector<Param> params_;
};

}  // namespace qel::db

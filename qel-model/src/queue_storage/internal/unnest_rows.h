// A set of rows bound as one array per column and expanded with unnest, for
// INSERT ... SELECT: a statement of a few parameters whatever the number of
// rows, rows in their given order. A column whose value is the same in every
// row is bound once as a scalar instead, which spares the client the array
// and the server its input and scan; for the server the statement means the
// same either way.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/params.h"

namespace qel::queue_storage {

class UnnestRows {
 public:
  explicit UnnestRows(std::size_t rows) : rows_(rows) {}

  // A column with one value for every row.
  template <class T>
  UnnestRows& constant(const T& value) {
    params_.add(value);
    expressions_.push_back(fmt::format("${}::{}", params_.size(), sql_type(static_cast<const T*>(nullptr))));
    return *this;
  }

  // A column of a built-in type (T or std::optional<T>), one value per row.
  template <class T>
  UnnestRows& column(const std::vector<T>& values) {
    if (uniform(values)) return constant(values.empty() ? T{} : values.front());
    params_.add(values);
    array_column(fmt::format("${}::{}[]", params_.size(), sql_type(static_cast<const T*>(nullptr))), "");
    return *this;
  }

  // A column given as text and cast per row to `type` (jsonb, an enum): the
  // server reads a text[] far faster than a jsonb[] parameter.
  UnnestRows& text_column(const std::vector<std::optional<std::string>>& texts, std::string_view type) {
    if (uniform(texts)) {
      params_.add(texts.empty() ? std::optional<std::string>() : texts.front());
      expressions_.push_back(fmt::format("${}::{}", params_.size(), type));
    } else {
      params_.add(texts);
      array_column(fmt::format("${}::text[]", params_.size()), fmt::format("::{}", type));
    }
    return *this;
  }

  // "SELECT <one expression per column> FROM <row source>".
  std::string select() {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < expressions_.size(); ++i) sql += (i ? ", " : "") + expressions_[i];
    if (arrays_.empty()) {
      // Every column is uniform: the rows come from a counter.
      params_.add(static_cast<std::int64_t>(rows_));
      return sql + fmt::format(" FROM generate_series(1, ${}) AS r(n)", params_.size());
    }
    // unnest in a select list: the arrays are walked in lockstep and rows
    // stream into the insert, where FROM unnest(...) would first gather
    // them all in a tuple store.
    sql += " FROM (SELECT ";
    for (std::size_t i = 0; i < arrays_.size(); ++i)
      sql += fmt::format("{}unnest({}) AS c{}", i ? ", " : "", arrays_[i], i);
    return sql + ") AS r";
  }

  const db::Params& params() const { return params_; }

 private:
  template <class T>
  static const char* sql_type(const T*) {
    return db::PgType<T>::name();
  }
  template <class T>
  static const char* sql_type(const std::optional<T>*) {
    return db::PgType<T>::name();
  }

  template <class T>
  static bool uniform(const std::vector<T>& values) {
    return std::adjacent_find(values.begin(), values.end(), std::not_equal_to<>()) == values.end();
  }

  void array_column(std::string array, std::string_view cast) {
    expressions_.push_back(fmt::format("r.c{}{}", arrays_.size(), cast));
    arrays_.push_back(std::move(array));
  }

  std::size_t rows_;
  db::Params params_;
  std::vector<std::string> expressions_;
  std::vector<std::string> arrays_;
};

}  // namespace qel::queue_storage

// Two small helpers for tests that drive the model with plain statements:
// unwrap a result (failing the test with its error) and run a statement that
// must succeed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "db/connection.h"
#include "error.h"

namespace qel::testing {

template <class T>
T ok(ModelResult<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
  return r.ok() ? std::move(*r) : T{};
}

inline void run(db::Executor& db, const std::string& sql) {
  auto r = db.execute(sql, db::Params());
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().debug();
}

}  // namespace qel::testing

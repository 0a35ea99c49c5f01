// How database failures become answers: a database that cannot be reached or
// cannot serve in time answers 503 with a fixed text, so that a client can tell
// it from a server that does not answer at all; anything else stays a 500 that
// names no internals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_error.h"

namespace {

using qel::ModelError;
using qel::db::DbError;
using qel::ui::ApiError;

DbError db_error(DbError::Kind kind, std::string sqlstate = {}) {
  DbError e;
  e.kind = kind;
  e.message = "connection to server at \"10.0.0.7\", port 5432 failed: secret detail";
  e.sqlstate = std::move(sqlstate);
  return e;
}

TEST(ApiErrorStatus, DatabaseFailuresByCause) {
  struct Case {
    const char* name;
    DbError error;
    unsigned status;
    std::string body;
  };
  const std::string unavailable = R"({"error":"database unavailable"})";
  const std::vector<Case> cases{
      {"no connection within the acquire timeout", db_error(DbError::Kind::PoolTimeout), 503, unavailable},
      {"could not connect", db_error(DbError::Kind::Connection), 503, unavailable},
      {"connection broke (class 08)", db_error(DbError::Kind::Server, "08006"), 503, unavailable},
      {"server shut down (57P01)", db_error(DbError::Kind::Server, "57P01"), 503, unavailable},
      {"statement timeout", db_error(DbError::Kind::Server, "57014"), 503,
       R"({"error":"database busy: statement timed out"})"},
      {"lock timeout", db_error(DbError::Kind::Server, "55P03"), 503,
       R"({"error":"database busy: lock wait timed out"})"},
      {"undefined table", db_error(DbError::Kind::Server, "42P01"), 500, R"({"error":"internal server error"})"},
      {"bad answer shape", db_error(DbError::Kind::Protocol), 500, R"({"error":"internal server error"})"},
  };
  for (const auto& c : cases) {
    const auto answer = ApiError(ModelError(ModelError::Database{c.error})).into_response();
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
}

}  // namespace

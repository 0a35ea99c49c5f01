// Shared set-up of the queue-storage tests: a fresh migrated database (whose
// default substrate is qel) with the worker fixtures loaded, an executor
// that records the statements it runs, and builders of test records.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/transaction.h"
#include "queue_storage/queue_storage.h"
#include "test_database.h"

namespace qel::queue_storage::test_support {

// Runs every statement on a real session and keeps its text, so a test can
// tell which statements an operation sent.
class RecordingExecutor final : public db::Executor {
 public:
  explicit RecordingExecutor(db::Executor& inner) : inner_(inner) {}
  using Executor::execute;
  using Executor::query;
  db::DbResult<db::QueryResult> query(std::string_view sql, const db::Params& params) override {
    record(sql, params);
    return inner_.query(sql, params);
  }
  db::DbResult<std::uint64_t> execute(std::string_view sql, const db::Params& params) override {
    record(sql, params);
    return inner_.execute(sql, params);
  }
  db::Connection& session() override { return inner_.session(); }

  // How many recorded statements contain `fragment`.
  size_t count(std::string_view fragment) const {
    size_t n = 0;
    for (const auto& s : statements) n += s.find(fragment) != std::string::npos;
    return n;
  }

  std::vector<std::string> statements;
  // The first parameter of each statement, as sent ("" when none or NULL).
  std::vector<std::string> first_params;

 private:
  void record(std::string_view sql, const db::Params& params) {
    statements.emplace_back(sql);
    first_params.push_back(params.empty() ? std::string() : params.items()[0].text.value_or(""));
  }
  db::Executor& inner_;
};

inline std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class QueueStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = conn->batch(read_source_file("qel-model/tests/sql/fixtures/worker.sql"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  }

  QueueStorage handle(QueueStorageConfig config = {}) {
    auto h = QueueStorage::create(std::move(config));
    EXPECT_TRUE(h.ok()) << h.error().debug();
    return std::move(h).value();
  }

  template <class T>
  T scalar(const std::string& sql, const db::Params& params = {}) {
    auto r = conn->query_scalar<T>(sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().debug());
    return r.ok() ? std::move(r).value() : T{};
  }

  // The rows of a query as text, one line per row, columns separated by |.
  std::vector<std::string> rows(const std::string& sql, const db::Params& params = {}) {
    std::vector<std::string> out;
    auto r = conn->query(sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().debug());
    if (!r.ok()) return out;
    for (int i = 0; i < r->rows(); ++i) {
      std::string line;
      for (int c = 0; c < r->columns(); ++c) {
        if (c) line += '|';
        line += r->is_null(i, c) ? std::string("NULL") : std::string(r->text(i, c));
      }
      out.push_back(line);
    }
    return out;
  }

  void exec(const std::string& sql) {
    auto r = conn->batch(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().debug();
  }

  ::qel::testing::TestDatabase db;
  std::unique_ptr<db::Connection> conn = db.connect();
};

inline RawJson json(std::string_view text) {
  auto parsed = RawJson::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : RawJson();
}

// A job of `queue` and `priority` due at `run_at`, with an id of its own.
inline NewReadyEntry new_job(std::int64_t job_id, std::string queue, std::int16_t priority = 2,
                             Timestamp run_at = Timestamp(std::chrono::seconds(1'900'000'000))) {
  NewReadyEntry e;
  e.job_id = job_id;
  e.kind = "test_job";
  e.queue = std::move(queue);
  e.args = json(R"({"n":)" + std::to_string(job_id) + "}");
  e.priority = priority;
  e.max_attempts = 25;
  e.run_at = run_at;
  e.created_at = run_at;
  e.payload = RawJson::from(Json::object());
  return e;
}

}  // namespace qel::queue_storage::test_support

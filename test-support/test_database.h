// A fresh database for one test, dropped when the test ends. Tests never
// share a database, so they may run in parallel and leave anything behind.
#pragma once

#include <memory>
#include <string>

#include "db/pool.h"

namespace qel::testing {

class TestDatabase {
 public:
  enum class Template { Empty, Migrated };

  // Creates the database on the test cluster (QEL_TEST_DATABASE_URL); fails
  // the current test when the cluster is not reachable.
  explicit TestDatabase(Template from = Template::Migrated);
  ~TestDatabase();

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  // A pool on the database (created on first use).
  db::Pool& pool();
  // A new session of its own.
  std::unique_ptr<db::Connection> connect();

 private:
  std::string admin_url_;
  std::string name_;
  std::string url_;
  std::shared_ptr<db::Pool> pool_;
};

// The admin URL of the test cluster, with the database name replaced.
std::string database_url(const std::string& admin_url, const std::string& database);

}  // namespace qel::testing

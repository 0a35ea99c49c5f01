/*
 * Gives each TestDatabase object its own PostgreSQL database, managed through the admin URL from
 * the environment. The constructor creates it over a short-lived admin session, then derives the
 * URL that pool() and connect() open. Failures there throw std::runtime_error, while the
 * destructor swallows them.
 */
#include "test_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string_view>
#include <stdexcept>

namespace qel::testing {
namespace {

std::string admin_url_from_env() {
  const char* url = std::getenv("QEL_TEST_DATABASE_URL");
  if (!url || !*url) throw std::runtime_error("QEL_TEST_DATABASE_URL is not set; run the tests through ctest");
  return url;
}

// The random part makes clashes between test processes unlikely, and the counter keeps names
// distinct within one, as in t_gtest_4821_0 then t_gtest_977_1. Lowercase letters, digits and
// underscores let the SQL use the name unquoted.
std::string unique_name() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return "t_gtest_" + std::to_string(rd() % 1000000) + "_" + std::to_string(counter++);
}

void admin_exec(const std::string& admin_url, const std::string& sql) {
  auto conn = db::Connection::open(admin_url, std::chrono::seconds(10));
  if (!conn) throw std::runtime_error("cannot reach the test cluster: " + conn.error().display());
  auto r = (*conn)->batch(sql);
  if (!r) throw std::runtime_error(sql + ": " + r.error().display());
}

}  // namespace

std::string database_url(const std::string& admin_url, const std::string& database) {
  // postgres[ql]://AUTHORITY/DATABASE?QUERY: the part between the first "/"
  // after the authority and the "?" is replaced.
  std::string_view url = admin_url;
  size_t scheme_end = 0;
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (url.starts_with(scheme)) scheme_end = scheme.size();
  }
  if (scheme_end == 0) return admin_url;
  const size_t slash = url.find('/', scheme_end);
  // Without a "?" the find gives npos, the largest size_t, so the check passes. A "?" before the
  // slash puts that slash inside the query, so the URL is returned unchanged.
  if (slash == std::string_view::npos || url.find('?', scheme_end) < slash) return admin_url;
  const size_t query = url.find('?', slash);
  // After the scheme, "host/main?x=1" with database "t_1" becomes "host/t_1?x=1".
  return std::string(url.substr(0, slash + 1)) + database +
         (query == std::string_view::npos ? std::string() : std::string(url.substr(query)));
}

TestDatabase::TestDatabase(Template from) : admin_url_(admin_url_from_env()), name_(unique_name()) {
  // FILE_COPY copies the template's files whole instead of logging every
  // block: about half the time per database on the test cluster, which runs
  // without fsync, so its two checkpoints cost little.
  admin_exec(admin_url_, "CREATE DATABASE " + name_ +
                             (from == Template::Migrated ? " TEMPLATE qel_template" : "") +
                             " STRATEGY FILE_COPY");
  url_ = database_url(admin_url_, name_);
}

TestDatabase::~TestDatabase() {
  pool_.reset();
  try {
    // FORCE ends sessions still open, such as one from connect(), which would otherwise block the
    // drop. An exception leaving a destructor would terminate the test program, so errors stop
    // here.
    admin_exec(admin_url_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

db::Pool& TestDatabase::pool() {
  if (!pool_) {
    auto p = db::Pool::open(url_, db::PoolOptions{});
    if (!p) throw std::runtime_error("pool: " + p.error().display());
    pool_ = std::move(p).value();
  }
  return *pool_;
}

std::unique_ptr<db::Connection> TestDatabase::connect() {
  auto c = db::Connection::open(url_, std::chrono::seconds(10));
  if (!c) throw std::runtime_error("connect: " + c.error().display());
  return std::move(c).value();
}

}  // namespace qel::testing

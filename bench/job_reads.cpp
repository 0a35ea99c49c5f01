// The single-job reads of an operator: `qel job dump ID` (admin::dump_job,
// written as JSON) and `GET /api/jobs/ID` (admin::job_view, written as
// JSON), as the CLI and the server call them. For each: the round trips it
// costs after connecting, counted on the client session, first on a session
// just connected (its statements prepared on the way) and then on the same
// session again; and the mean milliseconds of one read on a warm session.
//
//   job_reads URL ID ROUNDS
// prints one line per read: "<read> <trips first> <trips again> <ms>".
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "admin/job_dump.h"
#include "admin/job_json.h"
#include "admin/job_reads.h"
#include "bench_support.h"
#include "db/pool.h"

using namespace qel;

namespace {

std::shared_ptr<db::Pool> one_session_pool(const std::string& url) {
  db::PoolOptions options;
  options.max_connections = 1;
  auto pool = db::Pool::open(url, options);
  bench::check(pool, "open");
  return std::move(pool).value();
}

// The round trips the session has waited for so far; the first call
// connects it.
std::uint64_t trips(db::Pool& pool) {
  auto session = pool.acquire();
  bench::check(session, "acquire");
  return (*session)->round_trips();
}

void measure(const char* label, const std::string& url, int rounds, const std::function<void(db::Pool&)>& read) {
  auto pool = one_session_pool(url);
  std::uint64_t counted[2];
  for (auto& n : counted) {
    const auto before = trips(*pool);
    read(*pool);
    n = trips(*pool) - before;
  }
  for (int i = 0; i < 12; ++i) read(*pool);  // past the server's custom plans
  const double ms = bench::seconds_of([&] {
                      for (int i = 0; i < rounds; ++i) read(*pool);
                    }) *
                    1000.0 / rounds;
  std::printf("%s %llu %llu %.4f\n", label, static_cast<unsigned long long>(counted[0]),
              static_cast<unsigned long long>(counted[1]), ms);
}

}  // namespace

int main(int argc, char** argv) {
  bench::program = "job_reads";
  if (argc != 4) bench::die("usage: job_reads URL ID ROUNDS");
  const std::string url = argv[1];
  const std::int64_t id = std::stoll(argv[2]);
  const int rounds = std::stoi(argv[3]);
  measure("dump", url, rounds, [&](db::Pool& pool) {
    auto dump = admin::dump_job(pool, id);
    bench::check(dump, "dump");
    std::string out;
    admin::append_job_dump_json(out, *dump);
  });
  measure("view", url, rounds, [&](db::Pool& pool) {
    auto view = admin::job_view(pool, id);
    bench::check(view, "view");
    std::string out;
    admin::append_job_detail_json(out, *view);
  });
  return 0;
}

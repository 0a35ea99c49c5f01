// The admin reads an operator's screen makes, each beside the raw SQL of
// the same answer from the same run: the newest 20 jobs, the newest 20 of
// one queue, state and kind, one job dump, the queue overview and the
// counts by state. Pages are timed read and written as JSON.
//
//   admin_reads URL ROUNDS QUEUE STATE KIND
#include <cstdio>
#include <optional>
#include <string>

#include "admin/job_dump.h"
#include "admin/job_json.h"
#include "admin/job_reads.h"
#include "admin/queues.h"
#include "bench_support.h"
#include "db/pool.h"

using namespace qel;

namespace {

// Mean milliseconds of one call over `rounds`, after warm-up calls: the
// server's sessions live long, so the figure is that of a session whose
// prepared statements have their lasting plans (the server plans a
// prepared statement for its values on each of its first five runs, on
// each of the pool's sessions).
double mean_ms(int rounds, const std::function<void()>& body) {
  for (int i = 0; i < 12; ++i) body();
  return bench::seconds_of([&] {
           for (int i = 0; i < rounds; ++i) body();
         }) *
         1000.0 / rounds;
}

std::string page_json(const std::vector<JobRow>& jobs) {
  std::string out;
  admin::append_jobs_json(out, jobs);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bench::program = "admin_reads";
  if (argc != 6) bench::die("usage: admin_reads URL ROUNDS QUEUE STATE KIND");
  const std::string url = argv[1];
  const int rounds = std::stoi(argv[2]);
  const std::string queue = argv[3], kind = argv[5];
  auto state = job_state::from_str(argv[4]);
  if (!state) bench::die(state.error());
  db::PoolOptions options;
  options.max_connections = 2;
  auto pool = db::Pool::open(url, options);
  bench::check(pool, "open");
  db::Pool& p = **pool;
  // The reference reads the tables of the engine that holds the jobs.
  auto substrate = p.acquire().value().get().query_scalar<std::optional<std::string>>(
      "SELECT (SELECT quote_ident(schema_name) FROM qel.runtime_storage_backends WHERE backend = 'queue_storage')");
  bench::check(substrate, "routing");
  const bool queued = substrate->has_value();
  const std::string table = queued ? **substrate + ".ready_entries" : "qel.jobs_hot";
  const std::string id = queued ? "job_id" : "id";

  auto raw = [&](const std::string& sql, const db::Params& params = {}) {
    auto r = p.query(sql, params);
    bench::check(r, "reference");
  };
  std::size_t bytes = 0;
  auto newest = admin::list_jobs(p, {.limit = 20});
  bench::check(newest, "list");
  const std::int64_t some_id = newest->empty() ? 1 : newest->back().id;

  struct Row {
    const char* what;
    double ours;
    double reference;
  };
  std::vector<Row> out;
  out.push_back({"newest 20 jobs, as JSON",
                 mean_ms(rounds, [&] {
                   auto r = admin::list_jobs(p, {.limit = 20});
                   bench::check(r, "list");
                   bytes = page_json(*r).size();
                 }),
                 mean_ms(rounds, [&] { raw("SELECT * FROM " + table + " ORDER BY " + id + " DESC LIMIT 20"); })});
  out.push_back({"newest 20 of queue, state, kind",
                 mean_ms(rounds,
                         [&] {
                           auto r = admin::list_jobs(p, {.limit = 20, .kind = kind, .queue = queue, .state = *state});
                           bench::check(r, "filtered list");
                           page_json(*r);
                         }),
                 mean_ms(rounds, [&] {
                   raw(queued ? "SELECT * FROM " + table + " WHERE queue = $1 AND kind = $2 ORDER BY job_id DESC LIMIT 20"
                              : "SELECT * FROM qel.jobs_hot WHERE queue = $1 AND kind = $2 AND state = $3::qel.job_state "
                                "ORDER BY id DESC LIMIT 20",
                       queued ? db::Params().add(queue).add(kind)
                              : db::Params().add(queue).add(kind).add(std::string(job_state::as_str(*state))));
                 })});
  out.push_back({"one job dump",
                 mean_ms(rounds,
                         [&] {
                           auto r = admin::dump_job(p, some_id);
                           bench::check(r, "dump");
                           std::string text;
                           admin::append_job_dump_json(text, *r);
                         }),
                 mean_ms(rounds, [&] { raw("SELECT * FROM " + table + " WHERE " + id + " = $1", db::Params().add(some_id)); })});
  out.push_back({"queue overview",
                 mean_ms(rounds,
                         [&] {
                           auto r = admin::queue_overviews(p);
                           bench::check(r, "overview");
                         }),
                 mean_ms(rounds, [&] { raw("SELECT * FROM qel.queue_state_counts ORDER BY queue"); })});
  out.push_back({"counts by state",
                 mean_ms(rounds,
                         [&] {
                           auto r = admin::job_state_counts(p);
                           bench::check(r, "counts");
                         }),
                 mean_ms(rounds, [&] { raw("SELECT sum(available), sum(running) FROM qel.queue_state_counts"); })});
  std::printf("engine: %s, page of 20 = %zu bytes of JSON\n", queued ? "queue storage" : "canonical", bytes);
  for (const auto& r : out) {
    std::printf("%-34s ours %9.3f ms   raw SQL %9.3f ms   ratio %6.2f\n", r.what, r.ours, r.reference,
                r.ours / r.reference);
  }
  return 0;
}

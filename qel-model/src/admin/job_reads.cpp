#include "admin/job_reads.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <iterator>
#include <span>
#include <stdexcept>

#include "admin/canonical_jobs.h"
#include "admin/internal/current_jobs.h"
#include "routing/routing.h"
#include "dlq/internal/engine.h"

namespace qel::admin {

using routing::on_engine;
std::optional<std::string> last_error_text(const JobRow& job) {
  if (!job.errors || job.errors->empty()) return std::nullopt;
  const Json last = job.errors->back().to_json();
  if (!last.is_object()) return std::nullopt;
  const auto text = last.find("error");
  if (text == last.end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

namespace {

using queue_storage::QueueStorage;

// Numbers the placeholders of a statement whose text holds only the
// filters given.
class Placeholders {
 public:
  std::string operator()() { return fmt::format("${}", ++count_); }

 private:
  int count_ = 0;
};

// The canonical page's statement, and how many of its rows make the page.
struct CanonicalPage {
  std::string sql;
  db::Params params;
  bool prepared = false;
  std::int64_t limit = 0;

  db::Statement statement() const { return {sql, &params, prepared}; }
};

// The conditions of the plain filters given, "" for none, their values
// added to `params`. The text holds only the filters given: the planner
// then works on a few plain conditions instead of folding one for every
// filter left out, which costs more than reading the page.
std::string canonical_filters(const ListJobsFilter& f, Placeholders& next, db::Params& params) {
  std::string where;
  auto term = [&](std::string_view format, auto value) {
    where += fmt::format(fmt::runtime(format), where.empty() ? "" : " AND ", next());
    params.add(std::move(value));
  };
  if (f.state) term("{}state = {}::qel.job_state", job_state::bind(*f.state));
  if (f.kind) term("{}kind = {}", *f.kind);
  if (f.queue) term("{}queue = {}", *f.queue);
  if (f.tag) term("{}tags @> ARRAY[{}::text]", *f.tag);
  if (f.before_id) term("{}id < {}", *f.before_id);
  return where;
}

// Every canonical job passing `where` ("" for all), as one relation. The
// condition stays outside the union: the planner still pushes it into both
// tables, yet keeps the merge of their id indexes read backwards, so a page
// of a common state stops after its first rows. Written inside each table,
// the same condition made it scan and sort the whole hot table instead
// (1.1 s against 2 ms for the failed page at a million jobs).
std::string canonical_jobs_where(const std::string& where) {
  return where.empty() ? canonical_jobs() : fmt::format("{} WHERE {}", canonical_jobs(), where);
}

CanonicalPage canonical_page(const ListJobsFilter& f) {
  // A list read never reaches the database with a negative limit, nor
  // returns more than a page.
  CanonicalPage page;
  page.limit = std::clamp<std::int64_t>(f.limit.value_or(kDefaultListLimit), 0, kMaxListLimit);
  if (!f.state && !f.kind && !f.queue && !f.tag) {
    // The plain page, the one read most: prepared once per session, as its
    // plan (newest ids first through both tables' primary keys) is the same
    // for every cursor. Filtered pages are planned for their values. The
    // LIMIT is a constant, as the planner takes a parameter for a tenth of
    // the table and would plan every call anew; page sizes share a few
    // constants, the common ones exact, and the page is cut to its size.
    constexpr std::int64_t kPageSizes[] = {1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, kMaxListLimit};
    const std::int64_t fetched = *std::lower_bound(std::begin(kPageSizes), std::end(kPageSizes), page.limit);
    page.prepared = true;
    page.sql = fmt::format("SELECT * FROM {} ORDER BY id DESC LIMIT {}", canonical_jobs(f.before_id ? "id < $1" : ""),
                           fetched);
    if (f.before_id) page.params.add(*f.before_id);
    return page;
  }
  Placeholders next;
  const std::string where = canonical_filters(f, next, page.params);
  page.params.add(page.limit);
  page.sql = fmt::format("SELECT * FROM {} ORDER BY id DESC LIMIT {}", canonical_jobs_where(where), next());
  return page;
}

// A canonical search: the window is the newest `scan_rows` jobs below the
// cursor that pass the plain filters (read through the same indexes as a
// plain filtered page, ids only); the page is the newest jobs of the
// window's id range that also pass the search terms, read through the
// primary keys of that range. The last row carries the window's size and
// lowest id, and stands alone (its job columns NULL) when nothing matched.
CanonicalPage canonical_search(const ListJobsFilter& f) {
  CanonicalPage page;
  page.limit = std::clamp<std::int64_t>(f.limit.value_or(kDefaultListLimit), 0, kMaxListLimit);
  Placeholders next;
  const std::string plain = canonical_filters(f, next, page.params);
  std::string terms;
  auto term = [&](std::string_view format, auto value) {
    terms += fmt::format(fmt::runtime(format), " AND ", next());
    page.params.add(std::move(value));
  };
  if (f.since) term("{}created_at >= {}", *f.since);
  if (f.until) term("{}created_at <= {}", *f.until);
  if (f.args) term("{}args @> {}", *f.args);
  // strpos, not LIKE: the text is matched as written, wildcards and all.
  if (f.error) term("{}strpos(errors[array_upper(errors, 1)] ->> 'error', {}) > 0", *f.error);
  const std::string window = next();
  page.params.add(std::max<std::int64_t>(f.scan_rows, 1));
  const std::string limit = next();
  page.params.add(page.limit);
  const std::string in_window = (plain.empty() ? "" : "(" + plain + ") AND ") +
                                "id >= (SELECT scan_low FROM bounds)" + terms;
  page.sql = fmt::format(
      "WITH scan AS MATERIALIZED (SELECT id FROM {window_jobs} ORDER BY id DESC LIMIT {window}),\n"
      "bounds AS MATERIALIZED (SELECT count(*) AS scan_n, min(id) AS scan_low FROM scan),\n"
      "found AS MATERIALIZED (SELECT * FROM {found_jobs} ORDER BY id DESC LIMIT {limit})\n"
      "SELECT found.*, bounds.scan_n, bounds.scan_low FROM bounds LEFT JOIN found ON TRUE\n"
      "ORDER BY found.id DESC NULLS LAST",
      fmt::arg("window_jobs", canonical_jobs_where(plain)), fmt::arg("window", window),
      fmt::arg("found_jobs", canonical_jobs_where(in_window)), fmt::arg("limit", limit));
  return page;
}

bool passes(const JobRow& job, const ListJobsFilter& f) {
  if (f.state && job.state != *f.state) return false;
  if (f.kind && job.kind != *f.kind) return false;
  if (f.queue && job.queue != *f.queue) return false;
  if (f.tag && std::find(job.tags.begin(), job.tags.end(), *f.tag) == job.tags.end()) return false;
  if (f.since && job.created_at < *f.since) return false;
  if (f.until && job.created_at > *f.until) return false;
  if (f.args && !json_contains(job.args.to_json(), *f.args)) return false;
  if (f.error) {
    const auto text = last_error_text(job);
    if (!text || text->find(*f.error) == std::string::npos) return false;
  }
  return true;
}

// One batch of candidates: the next `batch` job ids below the cursor that
// any of the substrate's tables holds (ready, deferred, terminal and
// dead-letter rows name every job; the rows of a state that only leases and
// claims can give are read from those), narrowed by the filters each table
// can test, newest first. Then the current-jobs prelude over exactly those
// ids, filtered as a whole: the ids it returns are the rows of the whole
// prelude that lie in the batch's id range, so batch after batch reads the
// prelude's answer in its own order while touching only the rows it needs.
// Returns the number of ids of the batch, its lowest id and the matching
// ids, highest first.
//
// The text holds only the filters given, and the batch size as a constant,
// so that it can be prepared: planning it over every partition of the
// substrate costs far more than running it, and a plan made for one shape
// of filter and batch suits every value of that shape.
class CandidateBatch {
 public:
  CandidateBatch(const QueueStorage& s, const ListJobsFilter& f, bool cursor, std::int64_t batch) {
    Placeholders next;
    const std::string state = f.state ? next() + "::qel.job_state" : "";
    const std::string kind = f.kind ? next() : "";
    const std::string queue = f.queue ? next() : "";
    const std::string below = cursor ? next() : "";
    const std::string since = f.since ? next() : "";
    const std::string until = f.until ? next() : "";
    auto where = [](std::vector<std::string> terms) {
      std::string out;
      for (const auto& term : terms) {
        if (term.empty()) continue;
        out += (out.empty() ? "" : " AND ") + term;
      }
      return out.empty() ? std::string("TRUE") : out;
    };
    auto when = [](const std::string& p, std::string_view format) {
      return p.empty() ? std::string() : fmt::format(fmt::runtime(format), p);
    };
    const std::string of_queue = when(queue, "queue = {}");
    const std::string of_kind = when(kind, "kind = {}");
    const std::string of_cursor = when(below, "job_id < {}");
    auto newest = [&](std::string_view from, const std::string& condition) {
      return fmt::format("(SELECT DISTINCT job_id FROM {} WHERE {} ORDER BY job_id DESC LIMIT {})", from, condition,
                         batch);
    };
    std::vector<std::string> sources = {
        newest(s.qualified("ready_entries"),
               where({when(state, "{} IN ('available', 'completed')"), of_kind, of_queue, of_cursor})),
        newest(s.qualified("deferred_jobs"), where({when(state, "state = {}"), of_kind, of_queue, of_cursor})),
        newest(s.qualified("done_entries"), where({when(state, "state = {}"), of_kind, of_queue, of_cursor})),
        newest(s.qualified("dlq_entries"), where({when(state, "{} = 'failed'"), of_kind, of_queue, of_cursor})),
    };
    // Only a running or waiting filter needs the jobs that leases and claims
    // alone name.
    if (f.state) {
      sources.push_back(newest(s.qualified("leases"),
                               where({fmt::format("{0} IN ('running', 'waiting_external') AND state = {0}", state),
                                      of_queue, of_cursor})));
      sources.push_back(
          newest(s.qualified("lease_claims"), where({fmt::format("{} = 'running'", state), of_queue, of_cursor})));
      sources.push_back(newest(
          fmt::format("{} AS claim_batches CROSS JOIN LATERAL unnest(claim_batches.job_ids) AS items(job_id)",
                      s.qualified("lease_claim_batches")),
          where({fmt::format("{} = 'running'", state), of_queue, of_cursor})));
    }
    std::string entries;
    for (const auto& source : sources) entries += (entries.empty() ? "" : " UNION ALL ") + source;
    sql_ = fmt::format(
        "WITH window_ids AS MATERIALIZED (\n"
        "    SELECT job_id FROM ({entries}) AS entries GROUP BY job_id ORDER BY job_id DESC LIMIT {batch}\n"
        "),\n"
        "picked AS MATERIALIZED (SELECT array_agg(job_id) AS ids, min(job_id) AS low, count(*) AS n FROM "
        "window_ids),\n"
        "{prelude}"
        "SELECT (SELECT n FROM picked) AS n, (SELECT low FROM picked) AS low,\n"
        "       ARRAY(SELECT DISTINCT job_id FROM current_jobs WHERE {filters} ORDER BY job_id DESC) AS ids",
        fmt::arg("entries", entries), fmt::arg("batch", batch),
        fmt::arg("prelude", current_jobs_of(s, "(SELECT ids FROM picked)::bigint[]")),
        fmt::arg("filters", where({when(state, "state = {}"), of_kind, of_queue, when(since, "created_at >= {}"),
                                   when(until, "created_at <= {}")})));
  }

  const std::string& sql() const { return sql_; }

  // The values of the filters given, in the order of their placeholders.
  static db::Params params(const ListJobsFilter& f, const std::optional<std::int64_t>& cursor) {
    db::Params params;
    if (f.state) params.add(job_state::bind(*f.state));
    if (f.kind) params.add(*f.kind);
    if (f.queue) params.add(*f.queue);
    if (cursor) params.add(*cursor);
    if (f.since) params.add(*f.since);
    if (f.until) params.add(*f.until);
    return params;
  }

 private:
  std::string sql_;
};

// A page of jobs, and where a search's window ran out (see JobSearchPage).
struct RowPage {
  std::vector<JobRow> jobs;
  std::optional<std::int64_t> resume_before_id;
};

// The most candidate ids a search reads per statement in queue storage:
// its terms are tested on the found jobs, so every job of a batch is read,
// in one statement.
constexpr std::int64_t kSearchBatch = 5000;

ModelResult<RowPage> list_queued_page(db::Executor& db, const QueueStorage& storage, const ListJobsFilter& f) {
  const std::int64_t limit = std::clamp<std::int64_t>(f.limit.value_or(kDefaultListLimit), 1, kMaxListLimit);
  const bool searching = f.searches();
  const std::int64_t window = std::max<std::int64_t>(f.scan_rows, 1);
  // Tags live in the payload, so a tag filter is tested on the found jobs
  // and needs more candidates per round trip. The size is rounded up to a
  // power of two, so that few statements serve every limit. A search reads
  // its window in equal batches, every job of each batch.
  const std::int64_t most = f.tag ? 5000 : 2000;
  const std::int64_t batch =
      searching ? std::min(kSearchBatch, window)
                : std::min(most, static_cast<std::int64_t>(
                                     std::bit_ceil(static_cast<std::uint64_t>((f.tag ? 10 : 3) * limit))));
  std::optional<std::int64_t> cursor = f.before_id;
  // The first batch may have no cursor; every later one has.
  std::optional<CandidateBatch> first, later;
  RowPage page;
  auto& jobs = page.jobs;
  std::int64_t examined = 0;
  while (true) {
    auto& statement = cursor ? later : first;
    if (!statement) statement.emplace(storage, f, cursor.has_value(), batch);
    QEL_TRY_DB_ASSIGN(auto result, db.query_prepared(statement->sql(), CandidateBatch::params(f, cursor)));
    QEL_TRY_DB_ASSIGN(const db::Row row, result.first());
    QEL_TRY_DB_ASSIGN(const auto scanned, row.get<std::int64_t>("n"));
    QEL_TRY_DB_ASSIGN(const auto ids, row.get<std::vector<std::int64_t>>("ids"));
    // The jobs of the highest ids, as many as the page still needs (a
    // search: the whole batch, as its terms are tested here), read in one
    // statement; a job gone between the two reads, or in another state by
    // now, is replaced from the next ids.
    for (auto next = ids.begin(); next != ids.end() && static_cast<std::int64_t>(jobs.size()) < limit;) {
      const auto wanted = searching ? ids.end() - next
                                    : std::min<std::ptrdiff_t>(ids.end() - next,
                                                               limit - static_cast<std::int64_t>(jobs.size()));
      QEL_TRY_ASSIGN(auto found, storage.find_jobs(db, std::vector<std::int64_t>(next, next + wanted)));
      next += wanted;
      std::sort(found.begin(), found.end(), [](const JobRow& a, const JobRow& b) { return a.id > b.id; });
      for (auto& job : found) {
        if (static_cast<std::int64_t>(jobs.size()) == limit) break;
        if (passes(job, f)) jobs.push_back(std::move(job));
      }
    }
    examined += scanned;
    if (static_cast<std::int64_t>(jobs.size()) == limit || scanned < batch) break;
    QEL_TRY_DB_ASSIGN(const auto low, row.get<std::int64_t>("low"));
    cursor = low;
    if (searching && examined >= window) {
      page.resume_before_id = low;
      break;
    }
  }
  // Batches never overlap and each lists a job once, so no job repeats.
  std::sort(jobs.begin(), jobs.end(), [](const JobRow& a, const JobRow& b) { return a.id > b.id; });
  return page;
}

ModelResult<std::vector<JobRow>> list_queued(db::Executor& db, const QueueStorage& storage, const ListJobsFilter& f) {
  QEL_TRY_ASSIGN(auto page, list_queued_page(db, storage, f));
  return std::move(page.jobs);
}

// Sends a lookup's reads together with the transaction's commit and gives
// their outcomes.
using SendReads = std::function<std::vector<db::DbResult<db::QueryResult>>(std::span<const db::Statement>)>;

SendReads then_commit(db::Transaction& tx) {
  return [&tx](std::span<const db::Statement> reads) { return tx.commit_together(reads); };
}

ModelResult<JobRow> canonical_job(const db::QueryResult& result, std::int64_t id) {
  if (result.empty()) return Err{ModelError::JobNotFound{id}};
  QEL_TRY_DB_ASSIGN(auto job, JobRow::from_row(result.row(0)));
  return job;
}

// Where a lookup reads the job: the canonical tables, the substrate, or
// both during a mixed transition (the canonical tables first: they hold
// the jobs enqueued before it).
struct LookupSources {
  bool canonical = false;
  const QueueStorage* storage = nullptr;
};

ModelResult<JobLookup> lookup_in(const SendReads& send, LookupSources from, std::int64_t id, bool with_dlq) {
  // Every read in one round trip. The answers are read in the order the
  // reads were once made one after the other, so a missing job is reported
  // as such whatever became of a later read.
  static const std::string canonical_sql = fmt::format("SELECT * FROM {}", canonical_jobs("id = $1"));
  const auto params = db::Params().add(id);
  with_dlq = with_dlq && from.storage;
  const std::string dlq_sql = with_dlq ? dlq::dlq_entry_sql(*from.storage) : std::string();
  std::vector<db::Statement> reads;
  if (from.canonical) reads.push_back({canonical_sql, &params});
  if (from.storage) reads.push_back(from.storage->find_job_read(params));
  if (with_dlq) reads.push_back({dlq_sql, &params});
  auto outcomes = send(reads);
  auto next = outcomes.begin();
  if (from.canonical) {
    const auto& found = *next++;
    if (!found) return Err{ModelError::from_database_error(found.error())};
    if (!found->empty() || !from.storage) {
      QEL_TRY_ASSIGN(auto job, canonical_job(*found, id));
      return JobLookup{std::move(job), std::nullopt};
    }
  }
  const auto& found = *next++;
  if (!found) return Err{ModelError::from_database_error(found.error())};
  QEL_TRY_ASSIGN(auto job, QueueStorage::found_job(*found));
  if (!job) return Err{ModelError::JobNotFound{id}};
  if (!with_dlq) return JobLookup{std::move(*job), std::nullopt};
  const auto& dead = *next;
  if (!dead) return Err{ModelError::from_database_error(dead.error())};
  QEL_TRY_ASSIGN(auto row, dlq::dlq_entry_from(*dead));
  std::optional<dlq::DlqInfo> info;
  if (row) info = dlq::DlqInfo::from_row(*row);
  return JobLookup{std::move(*job), std::move(info)};
}

// A lookup on the engine that routing names, its reads sent by `send`.
ModelResult<JobLookup> lookup_on_engine(db::Pool& pool, std::int64_t id, bool with_dlq,
                                        const std::function<SendReads(db::Transaction&)>& send) {
  return on_engine(
      pool, [&](db::Transaction& tx) { return lookup_in(send(tx), {true, nullptr}, id, with_dlq); },
      [&](db::Transaction& tx, const QueueStorage& storage) {
        return lookup_in(send(tx), {false, &storage}, id, with_dlq);
      },
      [&](db::Transaction& tx, const QueueStorage& storage) {
        return lookup_in(send(tx), {true, &storage}, id, with_dlq);
      });
}

ModelResult<std::vector<JobRow>> list_canonical(db::Executor& tx, const ListJobsFilter& filter) {
  const auto page = canonical_page(filter);
  const auto read = page.statement();
  QEL_TRY_DB_ASSIGN(auto result,
                    read.prepared ? tx.query_prepared(read.sql, *read.params) : tx.query(read.sql, *read.params));
  return read_job_rows(result, page.limit);
}

// During a mixed transition: the page of both engines, each job once
// (ids are unique across the two), newest first. Each engine's page is
// the newest of its matching jobs below the cursor, so the first `limit`
// of the two together are the newest of all of them, and the next page,
// below the last id of this one, continues across both. The limit is
// clamped as in queue storage, which routing names.
ModelResult<std::vector<JobRow>> list_mixed(db::Executor& tx, const QueueStorage& storage, ListJobsFilter filter) {
  const auto limit = std::clamp<std::int64_t>(filter.limit.value_or(kDefaultListLimit), 1, kMaxListLimit);
  filter.limit = limit;
  QEL_TRY_ASSIGN(auto canonical, list_canonical(tx, filter));
  QEL_TRY_ASSIGN(auto queued, list_queued(tx, storage, filter));
  std::vector<JobRow> jobs;
  jobs.reserve(canonical.size() + queued.size());
  std::merge(std::make_move_iterator(canonical.begin()), std::make_move_iterator(canonical.end()),
             std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()), std::back_inserter(jobs),
             [](const JobRow& a, const JobRow& b) { return a.id > b.id; });
  if (static_cast<std::int64_t>(jobs.size()) > limit) jobs.resize(static_cast<std::size_t>(limit));
  return jobs;
}

// A canonical search's page, read from canonical_search's rows.
ModelResult<RowPage> search_canonical(db::Executor& tx, const ListJobsFilter& filter) {
  const auto search = canonical_search(filter);
  QEL_TRY_DB_ASSIGN(auto result, tx.query(search.sql, search.params));
  RowPage page;
  std::int64_t window = 0;
  std::optional<std::int64_t> low;
  for (int i = 0; i < result.rows(); ++i) {
    const db::Row row = result.row(i);
    QEL_TRY_DB_ASSIGN(window, row.get<std::int64_t>("scan_n"));
    QEL_TRY_DB_ASSIGN(low, row.get<std::optional<std::int64_t>>("scan_low"));
    QEL_TRY_DB_ASSIGN(const auto id, row.get<std::optional<std::int64_t>>("id"));
    if (!id) continue;
    QEL_TRY_DB_ASSIGN(auto job, JobRow::from_row(row));
    page.jobs.push_back(std::move(job));
  }
  if (static_cast<std::int64_t>(page.jobs.size()) < search.limit && window >= std::max<std::int64_t>(filter.scan_rows, 1)) {
    page.resume_before_id = low;
  }
  return page;
}

// A search during a mixed transition: each engine's page, merged. Each
// side examined every job above where its window stopped, so the merged
// page holds only the jobs above the higher of those points, and continues
// from there when that leaves it short.
ModelResult<RowPage> search_mixed(db::Executor& tx, const QueueStorage& storage, ListJobsFilter filter) {
  const auto limit = std::clamp<std::int64_t>(filter.limit.value_or(kDefaultListLimit), 1, kMaxListLimit);
  filter.limit = limit;
  QEL_TRY_ASSIGN(auto canonical, search_canonical(tx, filter));
  QEL_TRY_ASSIGN(auto queued, list_queued_page(tx, storage, filter));
  RowPage page;
  page.resume_before_id = std::max(canonical.resume_before_id, queued.resume_before_id);
  std::merge(std::make_move_iterator(canonical.jobs.begin()), std::make_move_iterator(canonical.jobs.end()),
             std::make_move_iterator(queued.jobs.begin()), std::make_move_iterator(queued.jobs.end()),
             std::back_inserter(page.jobs), [](const JobRow& a, const JobRow& b) { return a.id > b.id; });
  if (page.resume_before_id) {
    std::erase_if(page.jobs, [&](const JobRow& job) { return job.id < *page.resume_before_id; });
  }
  if (static_cast<std::int64_t>(page.jobs.size()) >= limit) {
    page.jobs.resize(static_cast<std::size_t>(limit));
    page.resume_before_id.reset();
  }
  return page;
}

// One job and, in queue storage, its dead-letter facts. The reads go out
// with the commit, so that the lookup costs two round trips: the decision,
// then the reads.
ModelResult<JobLookup> lookup(db::Pool& pool, std::int64_t id, bool with_dlq) {
  return lookup_on_engine(pool, id, with_dlq, then_commit);
}

}  // namespace

ModelResult<std::vector<JobRow>> read_job_rows(const db::QueryResult& result, std::int64_t most) {
  const int rows = static_cast<int>(std::min<std::int64_t>(result.rows(), most));
  std::vector<JobRow> jobs;
  jobs.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    QEL_TRY_DB_ASSIGN(auto job, JobRow::from_row(result.row(i)));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

ModelResult<std::vector<JobRow>> list_jobs(db::Pool& pool, const ListJobsFilter& filter) {
  return on_engine(
      pool, [&](db::Transaction& tx) { return list_canonical(tx, filter); },
      [&](db::Transaction& tx, const QueueStorage& storage) { return list_queued(tx, storage, filter); },
      [&](db::Transaction& tx, const QueueStorage& storage) { return list_mixed(tx, storage, filter); });
}

ModelResult<JobRow> get_job(db::Pool& pool, std::int64_t id) {
  QEL_TRY_ASSIGN(auto found, lookup(pool, id, false));
  return std::move(found.job);
}

ModelResult<JobLookup> lookup_job(db::Pool& pool, std::int64_t id) { return lookup(pool, id, true); }

// While the canonical engine holds the jobs, the views' descriptors travel
// with the statement that reads the jobs.
ModelResult<std::vector<JobDetail>> list_job_views(db::Pool& pool, const ListJobsFilter& filter) {
  return on_engine(
      pool,
      [&](db::Transaction& tx) -> ModelResult<std::vector<JobDetail>> {
        const auto page = canonical_page(filter);
        const db::Params none;
        const std::array<db::Statement, 2> reads = {page.statement(), db::Statement{kAllDescriptors, &none}};
        auto outcomes = tx.query_together(reads);
        for (auto& outcome : outcomes) {
          if (!outcome) return Err{ModelError::from_database_error(outcome.error())};
        }
        QEL_TRY_ASSIGN(auto jobs, read_job_rows(*outcomes[0], page.limit));
        return job_views(tx, std::move(jobs), &*outcomes[1]);
      },
      [&](db::Transaction& tx, const QueueStorage& storage) -> ModelResult<std::vector<JobDetail>> {
        QEL_TRY_ASSIGN(auto jobs, list_queued(tx, storage, filter));
        return job_views(tx, std::move(jobs));
      },
      [&](db::Transaction& tx, const QueueStorage& storage) -> ModelResult<std::vector<JobDetail>> {
        QEL_TRY_ASSIGN(auto jobs, list_mixed(tx, storage, filter));
        return job_views(tx, std::move(jobs));
      });
}

ModelResult<JobSearchPage> search_job_views(db::Pool& pool, const ListJobsFilter& filter) {
  auto views_of = [](db::Transaction& tx, ModelResult<RowPage> found) -> ModelResult<JobSearchPage> {
    if (!found) return Err{std::move(found).error()};
    QEL_TRY_ASSIGN(auto views, job_views(tx, std::move(found->jobs)));
    return JobSearchPage{std::move(views), found->resume_before_id};
  };
  return on_engine(
      pool, [&](db::Transaction& tx) { return views_of(tx, search_canonical(tx, filter)); },
      [&](db::Transaction& tx, const QueueStorage& storage) {
        return views_of(tx, list_queued_page(tx, storage, filter));
      },
      [&](db::Transaction& tx, const QueueStorage& storage) {
        return views_of(tx, search_mixed(tx, storage, filter));
      });
}

bool json_contains(const Json& have, const Json& want) {
  if (want.is_object()) {
    if (!have.is_object()) return false;
    for (const auto& [key, value] : want.items()) {
      const auto own = have.find(key);
      if (own == have.end() || !json_contains(*own, value)) return false;
    }
    return true;
  }
  if (want.is_array()) {
    if (!have.is_array()) return false;
    return std::all_of(want.begin(), want.end(), [&](const Json& wanted) {
      return std::any_of(have.begin(), have.end(), [&](const Json& own) { return json_contains(own, wanted); });
    });
  }
  if (have.is_number() && want.is_number()) return have == want;
  return have.type() == want.type() && have == want;
}

// The descriptors travel with the lookup's reads and the commit, so that
// the view costs two round trips after connecting, as the dump does: the
// decision, then the reads. Only a database with more descriptors than are
// read ahead has the job's own looked up afterwards.
ModelResult<JobDetail> job_view(db::Pool& pool, std::int64_t id) {
  std::optional<db::DbResult<db::QueryResult>> descriptors;
  auto with_descriptors = [&descriptors](db::Transaction& tx) -> SendReads {
    return [&tx, &descriptors](std::span<const db::Statement> reads) {
      static const db::Params none;
      std::vector<db::Statement> all(reads.begin(), reads.end());
      all.push_back(db::Statement{kAllDescriptors, &none});
      auto outcomes = tx.commit_together(all);
      descriptors = std::move(outcomes.back());
      outcomes.pop_back();
      return outcomes;
    };
  };
  QEL_TRY_ASSIGN(auto found, lookup_on_engine(pool, id, true, with_descriptors));
  if (!descriptors) throw std::logic_error("job view without its descriptors' read");
  if (!*descriptors) return Err{ModelError::from_database_error(std::move(*descriptors).error())};
  std::vector<JobRow> jobs = {std::move(found.job)};
  QEL_TRY_ASSIGN(auto preloaded, preloaded_job_views(jobs, **descriptors));
  std::vector<JobDetail> views;
  if (preloaded) {
    views = std::move(*preloaded);
  } else {
    QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
    QEL_TRY_ASSIGN(views, job_views(*conn, std::move(jobs)));
  }
  views.front().dlq = std::move(found.dlq);
  return std::move(views.front());
}

}  // namespace qel::admin

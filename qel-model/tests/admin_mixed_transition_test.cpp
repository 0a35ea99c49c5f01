// The admin reads and actions during a mixed storage transition: qel.jobs
// then shows the substrate alone, while the canonical tables still hold the
// jobs enqueued before the transition. Every read shows the jobs of both
// engines, and every action reaches the job in the engine that holds it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "admin/bulk_job_actions.h"
#include "admin/complete_external.h"
#include "admin/job_actions.h"
#include "admin/job_dump.h"
#include "admin/job_history.h"
#include "admin/job_reads.h"
#include "admin/queues.h"
#include "admin/stats_reads.h"
#include "admin/timeseries.h"
#include "admin/top_errors.h"
#include "batch_operations/service.h"
#include "admin_support.h"

// Filters are written with designated initializers naming only the fields
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qel::admin {
namespace {

std::vector<std::int64_t> ids_of(const std::vector<JobRow>& jobs) {
  std::vector<std::int64_t> out;
  for (const auto& j : jobs) out.push_back(j.id);
  return out;
}

template <class T>
std::string error_of(const ModelResult<T>& r) {
  return r.ok() ? "ok" : r.error().debug();
}

template <class T>
bool not_found(const ModelResult<T>& r) {
  return !r.ok() && r.error().template as<ModelError::JobNotFound>() != nullptr;
}

constexpr std::string_view kCallbackId = "6b2f1c9e-3a41-4d7e-9f0a-1c2d3e4f5a6b";

// Canonical jobs written before the transition, then substrate jobs written
// through qel.jobs once it is mixed.
class MixedTransitionTest : public test_support::AdminTest {
 protected:
  void SetUp() override {
    test_support::AdminTest::SetUp();
    canonical_available = insert_job("old");
    canonical_scheduled = insert_job("old", "k", "scheduled");
    canonical_failed = insert_job("both", "k2");
    canonical_waiting = insert_job("old");
    exec(fmt::format("UPDATE qel.jobs_hot SET state = 'failed', attempt = 1, finalized_at = now() WHERE id = {}",
                     canonical_failed));
    exec(fmt::format("UPDATE qel.jobs_hot SET state = 'waiting_external', attempt = 1, run_lease = 1, "
                     "attempted_at = now(), callback_id = '{}' WHERE id = {}",
                     kCallbackId, canonical_waiting));
    test_support::prepare_for_mixed(*conn);
    ASSERT_EQ(scalar<std::string>("SELECT state FROM qel.storage_enter_mixed_transition()"), "mixed_transition");
    queued_new = insert_job("new");
    queued_both = insert_job("both");
  }

  // Where the job is now: "hot", "scheduled" (the canonical tables) or
  // "substrate" (qel.jobs, which shows the substrate alone), and its state.
  std::string where(std::int64_t id) {
    return scalar<std::string>(
        "SELECT COALESCE((SELECT 'hot:' || state FROM qel.jobs_hot WHERE id = $1), "
        "(SELECT 'scheduled:' || state FROM qel.scheduled_jobs WHERE id = $1), "
        "(SELECT 'substrate:' || state FROM qel.jobs WHERE id = $1), 'nowhere')",
        db::Params().add(id));
  }

  std::int64_t canonical_available = 0, canonical_scheduled = 0, canonical_failed = 0, canonical_waiting = 0;
  std::int64_t queued_new = 0, queued_both = 0;
};

TEST_P(MixedTransitionTest, ListsPagesAndLookupsShowBothEngines) {
  // The substrate's ids begin past every canonical one.
  ASSERT_GT(queued_new, canonical_waiting);
  const std::vector<std::int64_t> all = {queued_both,       queued_new,          canonical_waiting,
                                         canonical_failed, canonical_scheduled, canonical_available};
  auto listed = list_jobs(db.pool(), {});
  ASSERT_TRUE(listed.ok()) << error_of(listed);
  EXPECT_EQ(ids_of(*listed), all);

  // Pages of two, each below the last id of the one before, cross from the
  // substrate into the canonical tables without a gap or a repeat.
  std::vector<std::int64_t> paged;
  std::optional<std::int64_t> cursor;
  for (int page = 0; page < 5; ++page) {
    auto jobs = list_jobs(db.pool(), {.before_id = cursor, .limit = 2});
    ASSERT_TRUE(jobs.ok()) << error_of(jobs);
    if (jobs->empty()) break;
    for (const auto& job : *jobs) paged.push_back(job.id);
    cursor = jobs->back().id;
  }
  EXPECT_EQ(paged, all);

  // Filters hold in both engines.
  struct Case {
    const char* name;
    ListJobsFilter filter;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"queue", {.queue = "both"}, {queued_both, canonical_failed}},
      {"kind", {.kind = "k2"}, {canonical_failed}},
      {"state", {.state = JobState::Available}, {queued_both, queued_new, canonical_available}},
      {"state scheduled", {.state = JobState::Scheduled}, {canonical_scheduled}},
      {"cursor and queue", {.before_id = queued_both, .queue = "both"}, {canonical_failed}},
  };
  for (const auto& c : cases) {
    auto jobs = list_jobs(db.pool(), c.filter);
    ASSERT_TRUE(jobs.ok()) << c.name << ": " << error_of(jobs);
    EXPECT_EQ(ids_of(*jobs), c.ids) << c.name;
  }
  auto views = list_job_views(db.pool(), {});
  ASSERT_TRUE(views.ok()) << error_of(views);
  std::vector<std::int64_t> viewed;
  for (const auto& v : *views) viewed.push_back(v.job.id);
  EXPECT_EQ(viewed, all);

  // Each job by id, from the engine that holds it.
  for (const auto& [id, state] : std::vector<std::pair<std::int64_t, JobState>>{
           {canonical_scheduled, JobState::Scheduled},
           {canonical_failed, JobState::Failed},
           {queued_new, JobState::Available}}) {
    auto job = get_job(db.pool(), id);
    ASSERT_TRUE(job.ok()) << id << ": " << error_of(job);
    EXPECT_EQ(job->id, id);
    EXPECT_EQ(job->state, state) << id;
    auto view = job_view(db.pool(), id);
    ASSERT_TRUE(view.ok()) << id << ": " << error_of(view);
    EXPECT_EQ(view->job.state, state) << id;
  }
  auto dump = dump_job(db.pool(), canonical_failed);
  ASSERT_TRUE(dump.ok()) << error_of(dump);
  EXPECT_TRUE(dump->summary.can_retry);
  auto run = dump_job_run(db.pool(), canonical_waiting, std::nullopt);
  ASSERT_TRUE(run.ok()) << error_of(run);
  EXPECT_EQ(run->state, JobState::WaitingExternal);

  // An id neither engine holds is not found, by every read.
  const std::int64_t unknown = queued_both + 1000;
  EXPECT_TRUE(not_found(get_job(db.pool(), unknown)));
  EXPECT_TRUE(not_found(lookup_job(db.pool(), unknown)));
  EXPECT_TRUE(not_found(job_view(db.pool(), unknown)));
  EXPECT_TRUE(not_found(dump_job(db.pool(), unknown)));
}

TEST_P(MixedTransitionTest, CountsAndNamesAddBothEngines) {
  exec("SELECT qel.refresh_admin_metadata()");
  auto counts = job_state_counts(db.pool());
  ASSERT_TRUE(counts.ok()) << error_of(counts);
  EXPECT_EQ((*counts)[JobState::Available], 3);
  EXPECT_EQ((*counts)[JobState::Scheduled], 1);
  EXPECT_EQ((*counts)[JobState::Failed], 1);
  EXPECT_EQ((*counts)[JobState::WaitingExternal], 1);
  auto queues = distinct_queues(db.pool());
  ASSERT_TRUE(queues.ok()) << error_of(queues);
  EXPECT_EQ(*queues, (std::vector<std::string>{"both", "new", "old"}));
  auto kinds = distinct_kinds(db.pool());
  ASSERT_TRUE(kinds.ok()) << error_of(kinds);
  EXPECT_EQ(*kinds, (std::vector<std::string>{"k", "k2"}));

  // Per queue: total queued, available, scheduled, failed, waiting, and
  // whether a lag is shown.
  auto overviews = queue_overviews(db.pool());
  ASSERT_TRUE(overviews.ok()) << error_of(overviews);
  std::vector<std::string> seen;
  for (const auto& o : *overviews) {
    seen.push_back(fmt::format("{} {} {} {} {} {} {}", o.queue, o.total_queued, o.available, o.scheduled, o.failed,
                               o.waiting_external, o.lag_seconds.has_value()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"both 1 1 0 1 0 true", "new 1 1 0 0 0 true", "old 3 1 1 0 1 true"}));

  auto kind_overviews = job_kind_overviews(db.pool());
  ASSERT_TRUE(kind_overviews.ok()) << error_of(kind_overviews);
  seen.clear();
  for (const auto& o : *kind_overviews) seen.push_back(fmt::format("{} {} {}", o.kind, o.job_count, o.queue_count));
  EXPECT_EQ(seen, (std::vector<std::string>{"k 5 3", "k2 1 1"}));

  // The jobs created in the last hour, of both engines, by state.
  auto series = job_timeseries(db.pool(), 60);
  ASSERT_TRUE(series.ok()) << error_of(series);
  std::map<JobState, std::int64_t> created;
  for (const auto& bucket : *series) created[bucket.state] += bucket.count;
  EXPECT_EQ(created, (std::map<JobState, std::int64_t>{{JobState::Scheduled, 1},
                                                      {JobState::Available, 3},
                                                      {JobState::Failed, 1},
                                                      {JobState::WaitingExternal, 1}}));
}

TEST_P(MixedTransitionTest, HistoryAndTopErrorsReadBothEngines) {
  // The canonical remainder's failure is history; the substrate has ended
  // nothing yet.
  auto history = job_history(db.pool(), {.range = HistoryRange::Day});
  ASSERT_TRUE(history.ok()) << error_of(history);
  std::int64_t failed = 0, completed = 0;
  for (const auto& b : history->buckets) {
    failed += b.failed;
    completed += b.completed;
  }
  EXPECT_EQ(std::make_pair(failed, completed), std::make_pair(std::int64_t{1}, std::int64_t{0}));
  EXPECT_TRUE(history->complete);
  auto top = top_errors(db.pool(), {.since = now_utc() - std::chrono::hours(1)});
  ASSERT_TRUE(top.ok()) << error_of(top);
  ASSERT_EQ(top->groups.size(), 1u);
  EXPECT_EQ(top->groups[0].sample_job_id, canonical_failed);
}

TEST_P(MixedTransitionTest, SingleActionsReachTheEngineThatHoldsTheJob) {
  auto retried = retry_job(db.pool(), canonical_failed);
  ASSERT_TRUE(retried.ok()) << error_of(retried);
  EXPECT_EQ(retried->state, JobState::Available);
  EXPECT_EQ(where(canonical_failed), "hot:available");

  // A scheduled job leaves qel.scheduled_jobs as it is cancelled.
  auto cancelled = cancel_job(db.pool(), canonical_scheduled);
  ASSERT_TRUE(cancelled.ok()) << error_of(cancelled);
  EXPECT_EQ(cancelled->state, JobState::Cancelled);
  EXPECT_EQ(where(canonical_scheduled), "hot:cancelled");

  auto queued = cancel_job(db.pool(), queued_new);
  ASSERT_TRUE(queued.ok()) << error_of(queued);
  EXPECT_EQ(where(queued_new), "substrate:cancelled");
  queued = retry_job(db.pool(), queued_new);
  ASSERT_TRUE(queued.ok()) << error_of(queued);
  EXPECT_EQ(where(queued_new), "substrate:available");

  // A job in a state the action does not apply to, and an unknown id, are
  // not found, and nothing changes.
  const std::int64_t unknown = queued_both + 1000;
  EXPECT_TRUE(not_found(retry_job(db.pool(), canonical_available)));
  EXPECT_TRUE(not_found(retry_job(db.pool(), queued_both)));
  EXPECT_TRUE(not_found(retry_job(db.pool(), unknown)));
  EXPECT_TRUE(not_found(cancel_job(db.pool(), unknown)));
  EXPECT_EQ(where(canonical_available), "hot:available");
  EXPECT_EQ(where(queued_both), "substrate:available");

  // The callback of an attempt that began before the transition.
  auto completed = complete_external(db.pool(), db::PgType<db::Uuid>::decode(std::string(kCallbackId)).value(), std::nullopt,
                                     std::nullopt);
  ASSERT_TRUE(completed.ok()) << error_of(completed);
  EXPECT_EQ(completed->id, canonical_waiting);
  EXPECT_EQ(where(canonical_waiting), "hot:completed");
  auto again = complete_external(db.pool(), db::PgType<db::Uuid>::decode(std::string(kCallbackId)).value(), std::nullopt,
                                 std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().as<ModelError::CallbackNotFound>(), nullptr) << error_of(again);
}

TEST_P(MixedTransitionTest, HeartbeatAndFailReachTheAttemptThatBeganBeforeTheTransition) {
  const auto callback = db::PgType<db::Uuid>::decode(std::string(kCallbackId)).value();
  auto beat = heartbeat_external(db.pool(), callback, 600);
  ASSERT_TRUE(beat.ok()) << error_of(beat);
  EXPECT_EQ(beat->id, canonical_waiting);
  EXPECT_EQ(scalar<bool>(fmt::format("SELECT callback_timeout_at > now() + interval '590 seconds' FROM qel.jobs_hot "
                                     "WHERE id = {}",
                                     canonical_waiting)),
            true);
  auto failed = fail_external(db.pool(), callback, "gave up");
  ASSERT_TRUE(failed.ok()) << error_of(failed);
  EXPECT_EQ(failed->id, canonical_waiting);
  EXPECT_EQ(where(canonical_waiting), "hot:failed");
  // Neither engine holds the attempt now.
  auto beat_again = heartbeat_external(db.pool(), callback, 600);
  EXPECT_TRUE(!beat_again.ok() && beat_again.error().as<ModelError::CallbackNotFound>()) << error_of(beat_again);
  auto fail_again = fail_external(db.pool(), callback, "again");
  EXPECT_TRUE(!fail_again.ok() && fail_again.error().as<ModelError::CallbackNotFound>()) << error_of(fail_again);
}

TEST_P(MixedTransitionTest, BulkActionsKeepTheCallersOrderAcrossEngines) {
  const std::int64_t unknown = queued_both + 1000;
  auto cancelled = bulk_cancel_jobs(
      db.pool(), {queued_both, canonical_scheduled, unknown, canonical_available, queued_both, canonical_failed});
  ASSERT_TRUE(cancelled.ok()) << error_of(cancelled);
  // The caller's order, first mention, each id once; the failed job has ended.
  EXPECT_EQ(ids_of(*cancelled), (std::vector<std::int64_t>{queued_both, canonical_scheduled, canonical_available}));
  EXPECT_EQ(where(queued_both), "substrate:cancelled");
  EXPECT_EQ(where(canonical_scheduled), "hot:cancelled");
  EXPECT_EQ(where(canonical_available), "hot:cancelled");

  auto retried = bulk_retry_jobs(db.pool(), {queued_both, unknown, canonical_failed, canonical_available, queued_new});
  ASSERT_TRUE(retried.ok()) << error_of(retried);
  // Ascending id; the available substrate job is not retried.
  EXPECT_EQ(ids_of(*retried), (std::vector<std::int64_t>{canonical_available, canonical_failed, queued_both}));
  EXPECT_EQ(where(canonical_failed), "hot:available");
  EXPECT_EQ(where(queued_both), "substrate:available");
  EXPECT_EQ(where(queued_new), "substrate:available");
}

TEST_P(MixedTransitionTest, ActionsByQueueAndKindCoverBothEngines) {
  // The canonical failed job of k2, retried; then failed again and discarded.
  auto retried = retry_failed_by_kind(db.pool(), "k2");
  ASSERT_TRUE(retried.ok()) << error_of(retried);
  EXPECT_EQ(ids_of(retried->retried), std::vector<std::int64_t>{canonical_failed});
  EXPECT_EQ(retried->matched, 1u);
  exec(fmt::format("UPDATE qel.jobs_hot SET state = 'failed', finalized_at = now() WHERE id = {}", canonical_failed));
  auto by_queue = retry_failed_by_queue(db.pool(), "both");
  ASSERT_TRUE(by_queue.ok()) << error_of(by_queue);
  EXPECT_EQ(ids_of(by_queue->retried), std::vector<std::int64_t>{canonical_failed});
  ASSERT_TRUE(by_queue->pruned_failed_count.has_value());
  exec(fmt::format("UPDATE qel.jobs_hot SET state = 'failed', finalized_at = now() WHERE id = {}", canonical_failed));
  auto discarded = discard_failed(db.pool(), "k2");
  ASSERT_TRUE(discarded.ok()) << error_of(discarded);
  EXPECT_EQ(*discarded, 1u);
  EXPECT_EQ(where(canonical_failed), "nowhere");

  // The queue "old" has a waiting canonical job, a scheduled and an
  // available one; "both" has an available substrate job.
  auto drained = drain_queue(db.pool(), "old");
  ASSERT_TRUE(drained.ok()) << error_of(drained);
  EXPECT_EQ(*drained, 3u);
  for (const auto id : {canonical_available, canonical_scheduled, canonical_waiting}) {
    EXPECT_EQ(where(id), "hot:cancelled") << id;
  }
  drained = drain_queue(db.pool(), "both");
  ASSERT_TRUE(drained.ok()) << error_of(drained);
  EXPECT_EQ(*drained, 1u);
  EXPECT_EQ(where(queued_both), "substrate:cancelled");
  EXPECT_EQ(where(queued_new), "substrate:available");
}

// A batch operation's candidates are the jobs no worker has claimed, in
// either engine: its preview counts and samples both, and the runner's
// windows cross from the canonical ids into the substrate's.
TEST_P(MixedTransitionTest, BatchOperationCandidatesComeFromBothEngines) {
  namespace bo = batch_operations;
  const bo::BatchOperationSpec spec{bo::SetPriority{1}};
  struct Case {
    const char* name;
    bo::BatchOperationFilter filter;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"everything", {}, {canonical_available, canonical_scheduled, queued_new, queued_both}},
      {"queue in both engines", {.queue = "both"}, {queued_both}},
      {"canonical queue", {.queue = "old"}, {canonical_available, canonical_scheduled}},
      {"state scheduled", {.state = JobState::Scheduled}, {canonical_scheduled}},
      {"ids across engines, one ended",
       {.ids = std::vector<std::int64_t>{queued_new, canonical_failed, canonical_available}},
       {canonical_available, queued_new}},
  };
  for (const auto& c : cases) {
    auto previewed = bo::preview(*conn, c.filter, spec);
    ASSERT_TRUE(previewed.ok()) << c.name << ": " << error_of(previewed);
    EXPECT_EQ(previewed->total_matched, static_cast<std::int64_t>(c.ids.size())) << c.name;
    EXPECT_EQ(ids_of(previewed->sample), c.ids) << c.name;
  }

  auto after_first = bo::count_candidates(*conn, {}, canonical_available, std::nullopt);
  ASSERT_TRUE(after_first.ok()) << error_of(after_first);
  EXPECT_EQ(*after_first, 3);
  // Pages of two: the lowest ids of both engines, then the rest.
  const auto max = std::numeric_limits<std::int64_t>::max();
  auto first = bo::candidate_page(*conn, {}, 0, max, 2);
  ASSERT_TRUE(first.ok()) << error_of(first);
  EXPECT_EQ(ids_of(*first), (std::vector<std::int64_t>{canonical_available, canonical_scheduled}));
  auto second = bo::candidate_page(*conn, {}, canonical_scheduled, max, 2);
  ASSERT_TRUE(second.ok()) << error_of(second);
  EXPECT_EQ(ids_of(*second), (std::vector<std::int64_t>{queued_new, queued_both}));
  auto straddling = bo::candidate_page(*conn, {}, canonical_available, max, 2);
  ASSERT_TRUE(straddling.ok()) << error_of(straddling);
  EXPECT_EQ(ids_of(*straddling), (std::vector<std::int64_t>{canonical_scheduled, queued_new}));
}

// The fixture enters the transition from a canonical database.
INSTANTIATE_TEST_SUITE_P(Mixed, MixedTransitionTest, ::testing::Values(test_support::Engine::Canonical),
                         [](const auto&) { return std::string("FromCanonical"); });

}  // namespace
}  // namespace qel::admin

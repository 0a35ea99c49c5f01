// Operator actions looping against one database while a second session moves
// it through the storage transition: prepare, enter-mixed, then finalize or
// abort. Each step starts while a round of actions is in flight, so that
// every step commits between, or waits for, actions that decided on the
// engine before it.
//
// Each round acts on jobs of its own (one group in the canonical tables
// and, once the transition has entered, one in the substrate), so that
// every job's end state is explained by the one action that touched it or
// by the fixture worker that drains the canonical backlog before finalize.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/uuid/string_generator.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/bulk_job_actions.h"
#include "admin/complete_external.h"
#include "admin/job_actions.h"
#include "admin/queues.h"
#include "admin_support.h"
#include "dlq/actions.h"
#include "dlq/dlq.h"
#include "storage/transition.h"

namespace qel::admin {
namespace {

using Clock = std::chrono::steady_clock;
using queue_storage::test_support::read_source_file;
using queue_storage::test_support::scalar_of;
using test_support::claim_job;
using test_support::Hold;

constexpr int kRounds = 12;
// The round during which each step starts; the actions of a later round
// wait until it has committed, so every round but these sees one state.
constexpr int kPrepareRound = 2, kEnterRound = 4, kLastStepRound = 8;
constexpr auto kTimeCap = std::chrono::seconds(90);
constexpr std::string_view kStepTimeout = "an admin action is in progress; try again";
constexpr std::int64_t kUnknownId = 9'000'000'000;

enum class Path { Finalize, Abort };
enum class Home { Canonical, Substrate };
// The engine an action's transaction was routed to.
enum class Routing { Canonical, Mixed, Active };
enum class Action { Cancel, BulkCancel, Retry, BulkRetry, RetryFailed, Drain, DeadLetterMove, CompleteExternal };
enum class Outcome { Done, NotFound, Conflict, DeadLetterRefused, Other };

const char* name(Action a) {
  static const char* names[] = {"cancel",         "bulk cancel", "retry",           "bulk retry",
                                "retry-failed",   "drain",       "dead-letter move", "complete_external"};
  return names[static_cast<int>(a)];
}
const char* name(Outcome o) {
  static const char* names[] = {"done", "not found", "conflict", "dead-letter refusal", "other"};
  return names[static_cast<int>(o)];
}
const char* name(Routing r) {
  static const char* names[] = {"canonical", "mixed", "active"};
  return names[static_cast<int>(r)];
}
const char* name(Home h) { return h == Home::Canonical ? "canonical" : "substrate"; }

// The outcomes an action may have on a job of `home` when its transaction
// was routed as `routing`:
//   - canonical or prepared state: the canonical engine holds every job, so
//     every action is done, and the dead-letter move is refused;
//   - mixed transition: a substrate job is acted on; a canonical job is
//     acted on in the canonical tables, or not found (an action that reads
//     the substrate only, or a job the backlog worker has completed); the
//     dead-letter move finds no canonical job to move;
//   - active: a substrate job is acted on; a canonical job is not found.
// No action ever fails with a step's timeout: only steps wait with one.
std::set<Outcome> expected(Action action, Home home, Routing routing) {
  if (home == Home::Substrate) return {Outcome::Done};
  const bool dlq = action == Action::DeadLetterMove;
  switch (routing) {
    case Routing::Canonical:
      return {dlq ? Outcome::DeadLetterRefused : Outcome::Done};
    case Routing::Mixed:
      return dlq ? std::set{Outcome::NotFound, Outcome::DeadLetterRefused}
                 : std::set{Outcome::Done, Outcome::NotFound};
    case Routing::Active:
      return {Outcome::NotFound};
  }
  return {};
}

// The jobs one round's actions work on, all held by one engine. Each job is
// touched by one action only.
struct Group {
  Home home = Home::Canonical;
  std::string tag;  // queue and kind names start with it
  std::int64_t cancel = 0;
  std::vector<std::int64_t> bulk_cancel;  // two waiting jobs
  std::int64_t retry = 0;
  std::vector<std::int64_t> bulk_retry;   // a failed job and a cancelled (canonical) or failed one
  std::int64_t retry_failed = 0;          // the one failed job of its kind
  std::vector<std::int64_t> drain;        // the waiting jobs of their queue
  std::int64_t dead_letter = 0;           // the one failed job of its kind
  std::int64_t callback_job = 0;          // waiting for its callback
  std::string callback_id;
  // Every job with the state it was made in.
  std::map<std::int64_t, JobState> made;
};

struct Record {
  int round = 0;
  Action action{};
  Home home{};
  std::set<Routing> seen;
  Outcome outcome = Outcome::Other;
  std::string error;
  // The group's jobs the action is for.
  std::vector<std::int64_t> targets;
  // The jobs the action answered with, in the state it left them in.
  std::map<std::int64_t, JobState> answered;
  std::uint64_t count = 0;  // drain and dead-letter move
};

Outcome outcome_of(const ModelError& e) {
  if (e.as<ModelError::JobNotFound>() || e.as<ModelError::CallbackNotFound>()) return Outcome::NotFound;
  if (e.as<ModelError::UniqueConflict>()) return Outcome::Conflict;
  if (e.message() == dlq::no_dead_letter_queue().message()) return Outcome::DeadLetterRefused;
  return Outcome::Other;
}

class StorageTransitionRace : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    exec(*conn, read_source_file("qel-model/tests/sql/fixtures/worker.sql"));
    exec(*conn, "CREATE TABLE public.race_worked (id bigint PRIMARY KEY)");
    for (int r = 0; r < kRounds; ++r) canonical_groups.push_back(make_group(*conn, Home::Canonical, r));
  }

  static void exec(db::Connection& on, const std::string& sql) {
    auto r = on.batch(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().debug();
  }

  // The route of each state the path passes through, in order.
  std::vector<Routing> route_of_states() const {
    return {Routing::Canonical, Routing::Canonical, Routing::Mixed,
            GetParam() == Path::Finalize ? Routing::Active : Routing::Canonical};
  }

  // A group of jobs made through the engine `home` on `on`: the canonical
  // tables before any step, the substrate once the transition has entered.
  Group make_group(db::Connection& on, Home home, int round) {
    Group g;
    g.home = home;
    g.tag = std::string(home == Home::Canonical ? "c" : "s") + std::to_string(round);
    auto waiting = [&](const std::string& queue, const std::string& kind = "k") {
      const auto id = scalar_of<std::int64_t>(
          on, "INSERT INTO qel.jobs (kind, queue) VALUES ($1, $2) RETURNING id", db::Params().add(kind).add(queue));
      g.made[id] = JobState::Available;
      return id;
    };
    // A failed job (canonical: written as such; substrate: claimed, then
    // given a failed terminal row as a worker's failure writes it), or a
    // cancelled canonical one.
    auto ended = [&](const std::string& what, JobState state) {
      const std::string kind = g.tag + "_" + what, queue = kind;
      std::int64_t id = 0;
      if (home == Home::Canonical) {
        id = scalar_of<std::int64_t>(
            on,
            "INSERT INTO qel.jobs_hot (kind, queue, state, attempt, attempted_at, finalized_at) "
            "VALUES ($1, $2, $3::qel.job_state, 1, now(), now()) RETURNING id",
            db::Params().add(kind).add(queue).add(job_state::as_str(state)));
      } else {
        waiting(queue, kind);
        id = scalar_of<std::int64_t>(on, "SELECT job_id FROM qel_test.claim('qel', $1, 1, 0, 0, true)",
                                     db::Params().add(queue));
        scalar_of<std::int64_t>(
            on,
            "WITH failed AS (INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, args, "
            "state, priority, attempt, run_lease, max_attempts, lane_seq, enqueue_shard, run_at, attempted_at, "
            "finalized_at, created_at, payload) SELECT ready_slot, ready_generation, job_id, kind, queue, args, "
            "'failed', priority, 1, 1, max_attempts, lane_seq, enqueue_shard, run_at, now(), now(), created_at, "
            "payload FROM qel.ready_entries WHERE job_id = $1 RETURNING job_id) SELECT count(*) FROM failed",
            db::Params().add(id));
      }
      g.made[id] = state;
      return id;
    };
    g.cancel = waiting(g.tag);
    g.bulk_cancel = {waiting(g.tag), waiting(g.tag)};
    g.retry = ended("retry", JobState::Failed);
    g.bulk_retry = {ended("bulk_retry", JobState::Failed),
                    ended("bulk_retry", home == Home::Canonical ? JobState::Cancelled : JobState::Failed)};
    g.retry_failed = ended("retry_failed", JobState::Failed);
    g.dead_letter = ended("dead_letter", JobState::Failed);
    for (int i = 0; i < 3; ++i) g.drain.push_back(waiting(g.tag + "_drain"));
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", (home == Home::Canonical ? 0 : 1000) + round);
    g.callback_id = uuid;
    waiting(g.tag + "_callback");
    g.callback_job = claim_job(on, home == Home::Substrate, g.tag + "_callback", "waiting_external", g.callback_id,
                               Hold::Lease);
    g.made[g.callback_job] = JobState::WaitingExternal;
    return g;
  }

  // The states an action saw, from the step tickets read before and after
  // it (2k: state k settled; 2k+1: a step out of state k in flight).
  std::set<Routing> seen(int before, int after) const {
    const auto routes = route_of_states();
    std::set<Routing> out;
    const int lo = std::min(before, after) / 2, hi = (std::max(before, after) + 1) / 2;
    for (int k = lo; k <= hi && k < static_cast<int>(routes.size()); ++k) out.insert(routes[static_cast<size_t>(k)]);
    return out;
  }

  // Runs the round's actions on `g`, each bracketed by the step tickets.
  void act(int round, const Group& g) {
    auto run = [&](Action action, std::vector<std::int64_t> targets, auto&& body) {
      Record rec;
      rec.round = round;
      rec.action = action;
      rec.home = g.home;
      rec.targets = std::move(targets);
      const int before = ticket.load();
      body(rec);
      rec.seen = seen(before, ticket.load());
      records.push_back(std::move(rec));
    };
    auto one = [](Record& rec, const ModelResult<JobRow>& r) {
      if (r) {
        rec.outcome = Outcome::Done;
        rec.answered[r->id] = r->state;
      } else {
        rec.outcome = outcome_of(r.error());
        rec.error = r.error().debug();
      }
    };
    auto many = [](Record& rec, const ModelResult<std::vector<JobRow>>& r) {
      if (!r) {
        rec.outcome = outcome_of(r.error());
        rec.error = r.error().debug();
        return;
      }
      for (const auto& job : *r) rec.answered[job.id] = job.state;
      rec.outcome = r->empty() ? Outcome::NotFound : Outcome::Done;
    };
    auto counted = [](Record& rec, const ModelResult<std::uint64_t>& r) {
      if (!r) {
        rec.outcome = outcome_of(r.error());
        rec.error = r.error().debug();
        return;
      }
      rec.count = *r;
      rec.outcome = *r > 0 ? Outcome::Done : Outcome::NotFound;
    };
    db::Pool& pool = db.pool();
    run(Action::Cancel, {g.cancel}, [&](Record& rec) { one(rec, cancel_job(pool, g.cancel)); });
    run(Action::BulkCancel, g.bulk_cancel, [&](Record& rec) {
      many(rec, bulk_cancel_jobs(pool, {g.bulk_cancel[1], kUnknownId, g.bulk_cancel[0], g.bulk_cancel[1]}));
    });
    run(Action::Retry, {g.retry}, [&](Record& rec) { one(rec, retry_job(pool, g.retry)); });
    run(Action::BulkRetry, g.bulk_retry, [&](Record& rec) {
      many(rec, bulk_retry_jobs(pool, {g.bulk_retry[0], kUnknownId, g.bulk_retry[1]}));
    });
    run(Action::RetryFailed, {g.retry_failed}, [&](Record& rec) {
      auto r = retry_failed_by_kind(pool, g.tag + "_retry_failed");
      if (r) {
        many(rec, std::move(r->retried));
      } else {
        many(rec, Err{std::move(r).error()});
      }
    });
    run(Action::Drain, g.drain, [&](Record& rec) { counted(rec, drain_queue(pool, g.tag + "_drain")); });
    run(Action::DeadLetterMove, {g.dead_letter}, [&](Record& rec) {
      counted(rec, dlq::bulk_move_failed_to_dlq(pool, std::nullopt, g.tag + "_dead_letter", "race", false));
    });
    run(Action::CompleteExternal, {g.callback_job}, [&](Record& rec) {
      one(rec, complete_external(pool, boost::uuids::string_generator()(g.callback_id), std::nullopt, std::nullopt));
    });
  }

  // A step, tried again while it times out behind the actions; false (with
  // the failure noted) when it fails otherwise or the time is up.
  template <class Step>
  bool step(const char* what, Step&& body) {
    ticket.fetch_add(1);  // in flight
    while (Clock::now() < deadline) {
      auto r = body();
      if (r) {
        ticket.fetch_add(1);
        return true;
      }
      const auto* e = r.error().database_error();
      if (e && e->message.find(kStepTimeout) != std::string::npos) {
        ++step_timeouts;
        continue;
      }
      if (e && e->message.find("canonical live backlog") != std::string::npos) {
        drain_canonical_backlog();
        continue;
      }
      note(std::string(what) + " failed: " + r.error().debug());
      ticket.fetch_sub(1);
      return false;
    }
    note(std::string(what) + " did not finish in time");
    ticket.fetch_sub(1);
    return false;
  }

  // The fixture worker: completes every canonical job that has not ended,
  // as the canonical runtimes draining the backlog would.
  void drain_canonical_backlog() {
    auto r = stepper->batch(
        "WITH worked AS (UPDATE qel.jobs_hot SET state = 'completed', finalized_at = now(), callback_id = NULL, "
        "callback_timeout_at = NULL WHERE state NOT IN ('completed', 'failed', 'cancelled') RETURNING id) "
        "INSERT INTO public.race_worked SELECT id FROM worked");
    if (!r) note("the backlog worker failed: " + r.error().debug());
  }

  void note(std::string failure) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(failure));
  }

  // Waits until the ops reach `round`; false when the time is up.
  bool reached(int round) const {
    while (rounds_started.load() < round) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void run_steps() {
    const bool finalize = GetParam() == Path::Finalize;
    if (!reached(kPrepareRound)) return note("the actions did not reach the prepare");
    if (!step("prepare", [&] { return storage::prepare(*stepper, "queue_storage", *RawJson::parse(R"({"schema":"qel"})")); }))
      return;
    // The runtime that will work the substrate, which enter-mixed asks for.
    auto runtime = stepper->batch(
        "INSERT INTO qel.runtime_instances (instance_id, hostname, pid, version, started_at, last_seen_at, "
        "snapshot_interval_ms, healthy, postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, leader, "
        "storage_capability, transition_role) VALUES (gen_random_uuid(), 'race-host', 1, 'test', now(), now(), "
        "1000, TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, 'queue_storage', 'queue_storage_target')");
    if (!runtime) return note("runtime row: " + runtime.error().debug());
    if (!reached(kEnterRound)) return note("the actions did not reach the enter");
    if (!step("enter-mixed", [&] { return storage::enter_mixed_transition(*stepper); })) return;
    if (finalize) {
      // New jobs go to the substrate now: the later rounds act on these too.
      std::vector<Group> made;
      for (int r = kEnterRound + 1; r < kRounds; ++r) made.push_back(make_group(*stepper, Home::Substrate, r));
      std::lock_guard lock(groups_mutex);
      substrate_groups = std::move(made);
    }
    substrate_ready = true;
    if (!reached(kLastStepRound)) return note("the actions did not reach the last step");
    if (finalize) {
      drain_canonical_backlog();
      step("finalize", [&] { return storage::finalize(*stepper); });
    } else {
      // Abort asks that no queue-storage runtime is live and that the
      // substrate holds nothing: nothing was enqueued since the enter.
      auto stale = stepper->batch("UPDATE qel.runtime_instances SET last_seen_at = now() - interval '1 hour'");
      if (!stale) return note("stale runtime: " + stale.error().debug());
      const auto held = scalar_of<std::int64_t>(
          *stepper, "SELECT (SELECT count(*) FROM qel.ready_entries) + (SELECT count(*) FROM qel.done_entries) + "
                    "(SELECT count(*) FROM qel.dlq_entries) + (SELECT count(*) FROM qel.deferred_jobs)");
      if (held != 0) return note("the substrate holds " + std::to_string(held) + " rows before the abort");
      step("abort", [&] { return storage::abort(*stepper); });
    }
  }

  void run_actions() {
    for (int round = 0; round < kRounds; ++round) {
      // A round after a step's round waits until that step has committed.
      const int settled = round > kLastStepRound ? 6 : round > kEnterRound ? 4 : round > kPrepareRound ? 2 : 0;
      while (ticket.load() < settled) {
        if (Clock::now() >= deadline) return note("round " + std::to_string(round) + " waited past the time cap");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      while (round > kEnterRound && !substrate_ready.load()) {
        if (Clock::now() >= deadline) return note("round " + std::to_string(round) + " waited past the time cap");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      rounds_started.store(round);
      act(round, canonical_groups[static_cast<size_t>(round)]);
      std::lock_guard lock(groups_mutex);
      for (const auto& g : substrate_groups) {
        if (g.tag == "s" + std::to_string(round)) act(round, g);
      }
    }
    rounds_started.store(kRounds);
  }

  // Where the job is at the end, and its state there.
  struct Found {
    bool canonical = false;
    std::optional<JobRow> substrate;
    JobState state{};
  };
  Found find(const queue_storage::QueueStorage& storage, std::int64_t id) {
    Found f;
    auto canonical = conn->query("SELECT state::text FROM qel.jobs_hot WHERE id = $1", db::Params().add(id));
    EXPECT_TRUE(canonical.ok());
    if (canonical.ok() && canonical->rows() == 1) {
      f.canonical = true;
      f.state = job_state::from_str(canonical->text(0, 0)).value();
    }
    auto queued = storage.find_job(*conn, id);
    EXPECT_TRUE(queued.ok()) << queued.error().debug();
    if (queued.ok() && queued->has_value()) {
      f.substrate = **queued;
      f.state = (*queued)->state;
    }
    return f;
  }

  void check_outcomes() {
    for (const auto& rec : records) {
      std::set<Outcome> allowed;
      for (auto routing : rec.seen) {
        for (auto o : expected(rec.action, rec.home, routing)) allowed.insert(o);
      }
      std::string seen_text;
      for (auto routing : rec.seen) seen_text += std::string(name(routing)) + " ";
      const std::string what = "round " + std::to_string(rec.round) + ": " + name(rec.action) + " of a " +
                               name(rec.home) + " job, routed " + seen_text;
      EXPECT_TRUE(allowed.count(rec.outcome)) << what << "answered " << name(rec.outcome) << " " << rec.error;
      // An action answers for its own jobs only, and for all of them where
      // nothing else may have ended them first.
      for (const auto& [id, state] : rec.answered) {
        EXPECT_NE(std::find(rec.targets.begin(), rec.targets.end(), id), rec.targets.end()) << what << "answered " << id;
      }
      if (allowed == std::set{Outcome::Done}) {
        const bool by_count = rec.action == Action::Drain || rec.action == Action::DeadLetterMove;
        EXPECT_EQ(by_count ? rec.count : rec.answered.size(), rec.targets.size()) << what;
      }
    }
  }

  // Every job is in exactly one engine, the one it was made in, in the state
  // its one action answered with (or completed by the backlog worker, or as
  // it was made when no action reached it).
  void check_effects() {
    auto storage = queue_storage::QueueStorage::for_schema("qel");
    ASSERT_TRUE(storage.ok());
    std::set<std::int64_t> worked;
    for (const auto& id : queue_storage::test_support::text_rows(*conn, "SELECT id FROM public.race_worked")) {
      worked.insert(std::stoll(id));
    }
    std::map<std::int64_t, JobState> answered;
    std::map<std::string, std::uint64_t> counted;  // "<tag>/<action>" -> count
    for (const auto& rec : records) {
      for (const auto& [id, state] : rec.answered) {
        EXPECT_FALSE(answered.count(id)) << "job " << id << " answered by two actions";
        answered[id] = state;
      }
      if (rec.action == Action::Drain || rec.action == Action::DeadLetterMove) {
        counted[std::string(name(rec.home)) + std::to_string(rec.round) + name(rec.action)] = rec.count;
      }
    }
    std::vector<const Group*> groups;
    for (const auto& g : canonical_groups) groups.push_back(&g);
    for (const auto& g : substrate_groups) groups.push_back(&g);
    for (const Group* g : groups) {
      std::uint64_t drained = 0;
      for (const auto& [id, made] : g->made) {
        const Found f = find(*storage, id);
        EXPECT_NE(f.canonical, f.substrate.has_value())
            << "job " << id << " of " << g->tag << " is in " << (f.canonical ? "both engines" : "neither engine");
        EXPECT_EQ(f.canonical, g->home == Home::Canonical) << "job " << id << " of " << g->tag << " moved engines";
        JobState want = made;
        if (auto a = answered.find(id); a != answered.end()) want = a->second;
        if (worked.count(id)) want = JobState::Completed;
        const bool drain = std::find(g->drain.begin(), g->drain.end(), id) != g->drain.end();
        if (drain && f.state == JobState::Cancelled && !worked.count(id)) {
          ++drained;
          continue;
        }
        EXPECT_EQ(job_state::as_str(f.state), job_state::as_str(want))
            << "job " << id << " of " << g->tag << " (" << name(g->home) << ")";
      }
      const int round = std::stoi(g->tag.substr(1));
      const std::string key = std::string(name(g->home)) + std::to_string(round);
      EXPECT_EQ(drained, counted[key + name(Action::Drain)]) << g->tag << ": jobs drained against the drain's count";
      const auto dead = scalar_of<std::int64_t>(*conn, "SELECT count(*) FROM qel.dlq_entries WHERE job_id = $1",
                                                db::Params().add(g->dead_letter));
      EXPECT_EQ(static_cast<std::uint64_t>(dead), counted[key + name(Action::DeadLetterMove)])
          << g->tag << ": the dead-letter row against the move's count";
    }
    // No id names a canonical job and a substrate job.
    EXPECT_EQ(scalar_of<std::int64_t>(
                  *conn,
                  "SELECT count(*) FROM qel.jobs_hot WHERE id IN (SELECT job_id FROM qel.ready_entries UNION "
                  "SELECT job_id FROM qel.done_entries UNION SELECT job_id FROM qel.dlq_entries UNION "
                  "SELECT job_id FROM qel.deferred_jobs UNION SELECT job_id FROM qel.leases)"),
              0);
  }

  ::qel::testing::TestDatabase db;
  std::unique_ptr<db::Connection> conn = db.connect();
  std::unique_ptr<db::Connection> stepper = db.connect();
  const Clock::time_point deadline = Clock::now() + kTimeCap;

  std::vector<Group> canonical_groups;
  std::mutex groups_mutex;
  std::vector<Group> substrate_groups;
  std::atomic<bool> substrate_ready{false};
  std::atomic<int> ticket{0};
  std::atomic<int> rounds_started{-1};
  std::atomic<int> step_timeouts{0};
  std::vector<Record> records;  // the actions' thread only, until joined
  std::mutex failures_mutex;
  std::vector<std::string> failures;
};

TEST_P(StorageTransitionRace, ActionsAcrossEachStep) {
  std::thread steps([&] { run_steps(); });
  run_actions();
  steps.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  ASSERT_EQ(ticket.load(), 6) << "not every step committed";
  auto status = storage::status(*conn);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, GetParam() == Path::Finalize ? "active" : "canonical");
  // Every round ran every action on its canonical group, and from the
  // round after the enter on its substrate group too (finalize only).
  const size_t substrate_rounds = GetParam() == Path::Finalize ? kRounds - kEnterRound - 1 : 0;
  EXPECT_EQ(records.size(), (kRounds + substrate_rounds) * 8);
  check_outcomes();
  check_effects();
  std::printf("%zu actions; steps timed out behind an action %d times\n", records.size(), step_timeouts.load());
}

std::string path_name(const ::testing::TestParamInfo<Path>& path) {
  return path.param == Path::Finalize ? "PrepareEnterFinalize" : "PrepareEnterAbort";
}

INSTANTIATE_TEST_SUITE_P(Paths, StorageTransitionRace, ::testing::Values(Path::Finalize, Path::Abort), path_name);

}  // namespace
}  // namespace qel::admin

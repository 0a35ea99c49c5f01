/*
 * Carries out one parsed storage subcommand: run_storage visits the variant and passes the chosen
 * options to code that borrows sessions through on_session or gives the pool to the model. Reports
 * and the JSON result go to stdout; verdicts, blockers and hints go to stderr, so stdout can be
 * parsed on its own. Failures return as CommandError, while a blocked, timed-out or interrupted
 * finalize is an ordinary result with a nonzero status. Prepare, abort, entering the mixed
 * transition and plain finalize share move_and_report, which makes the move and then prints a
 * freshly read report.
 */
#include "storage_command.h"

#include <fmt/format.h>

#include <iostream>

#include "storage/status_report.h"
#include "storage/substrate_reset.h"
#include "storage/terminal_counters.h"
#include "storage/transition.h"
#include "storage_wait.h"
#include "util/json.h"

namespace qel::cli {
namespace {

constexpr int kExitBlocked = 2;
// 128 plus 2, the number of SIGINT, as shells report it; a second interrupt during the wait ends
// the process with the same status.
constexpr int kExitInterrupted = 130;

// Each step borrows a session for its own statements only.
template <class F>
auto on_session(db::Pool& pool, F&& step) -> Result<typename std::invoke_result_t<F, db::Connection&>::value_type,
                                                    CommandError> {
  auto conn = pool.acquire();
  if (!conn) return Err{CommandError::database(conn.error())};
  auto result = step(conn->get());
  // Failing to get a session is a database error, a failing step a model error; the two stay apart
  // for the caller.
  if (!result) return Err{CommandError::model(result.error())};
  return std::move(result).value();
}

// The report read on the step's own session (the model also offers one that
// borrows its session itself).
ModelResult<storage::StorageStatusReport> (*const read_report)(db::Executor&) = storage::status_report;

void print_report(const storage::StorageStatusReport& report) { std::cout << report.serialize_pretty() << "\n"; }

// After a move of the transition the report is read afresh and printed; the
// row the move returned is not shown. The move stays done even when reading
// the report fails.
template <class Move>
CommandResult move_and_report(db::Pool& pool, Move&& move) {
  // An error of the move returns here, before any report is read or printed.
  QEL_TRY(on_session(pool, move));
  QEL_TRY_ASSIGN(auto report, on_session(pool, read_report));
  print_report(report);
  return 0;
}

void print_blockers(const std::vector<std::string>& blockers) {
  for (const auto& b : blockers) std::cerr << "  - " << b << "\n";
}

// No --details: queue storage is prepared in the default schema, any other
// engine with no details at all.
Result<RawJson, CommandError> prepare_details(const StoragePrepareCommand& c) {
  // Both defaults are literals that are valid JSON, so the result is dereferenced without a check;
  // a changed default must stay valid.
  if (!c.details) return *RawJson::parse(c.engine == "queue_storage" ? R"({"schema":"qel"})" : "{}");
  auto parsed = RawJson::parse(*c.details);
  if (parsed) return std::move(parsed).value();
  // The reader's own account of where the text went wrong, when it has one.
  std::string reason = parsed.error();
  // This second parse is run just for its exception text and its value is dropped. If this parser
  // accepts what the first refused, the first reason stands and the command still fails.
  try {
    [[maybe_unused]] const Json probe = Json::parse(*c.details);
  } catch (const Json::exception& e) {
    reason = e.what();
  }
  return Err{CommandError::model(ModelError::Serialization{{reason}})};
}

// Reads the gate once and never calls finalize. With one blocker the verdict says "blocked (1
// blocker)", with three "blocked (3 blockers)".
CommandResult check_finalize(db::Pool& pool) {
  QEL_TRY_ASSIGN(auto report, on_session(pool, read_report));
  print_report(report);
  if (report.can_finalize) {
    std::cerr << "storage finalize: ready\n";
    return 0;
  }
  const auto n = report.finalize_blockers.size();
  std::cerr << fmt::format("storage finalize: blocked ({} blocker{})\n", n, n == 1 ? "" : "s");
  print_blockers(report.finalize_blockers);
  return kExitBlocked;
}

CommandResult wait_finalize(db::Pool& pool, const std::string& wait) {
  // The cap is parsed before SystemWaitEnv exists, so a bad value fails while the SIGINT handling
  // is still untouched.
  auto cap = parse_wait_cap(wait);
  if (!cap) return Err{CommandError::message(cap.error())};
  // Catches SIGINT until this function returns, which includes printing the outcome; its
  // destructor then puts the previous handling back on each return path.
  SystemWaitEnv env;
  auto outcome = wait_and_finalize(pool, *cap, env);
  if (!outcome) return Err{CommandError::model(outcome.error())};
  if (auto* done = std::get_if<FinalizeWaitOutcome::Finalized>(&outcome->value)) {
    print_report(done->report);
    return 0;
  }
  if (auto* timed_out = std::get_if<FinalizeWaitOutcome::TimedOut>(&outcome->value)) {
    print_report(timed_out->report);
    // TimedOut is produced just when a cap was given, so the optional inside the parse result
    // holds a value here.
    std::cerr << fmt::format("storage finalize --wait: timed out after {} with {} blocker(s)\n",
                             format_duration(**cap), timed_out->report.finalize_blockers.size());
    print_blockers(timed_out->report.finalize_blockers);
    return kExitBlocked;
  }
  std::cerr << "storage finalize --wait: interrupted; the storage transition was left as it was\n";
  return kExitInterrupted;
}

// Turns the cause of a failed install into the matching kind of CommandError; a refusal is already
// text for the user. A new alternative in the cause needs an overload here if none of these
// accepts it.
CommandError install_error(const storage::SubstrateInstallFailure& failure) {
  struct Visitor {
    CommandError operator()(const std::string& refusal) const { return CommandError::message(refusal); }
    CommandError operator()(const ModelError& e) const { return CommandError::model(e); }
    CommandError operator()(const db::DbError& e) const { return CommandError::database(e); }
  };
  return std::visit(Visitor{}, failure.cause);
}

CommandResult prepare_queue_storage_schema(db::Pool& pool, const StoragePrepareQueueStorageSchemaCommand& c) {
  // Filled by position: the two slot counts have the same type, so swapping them would still
  // compile.
  const storage::SubstrateInstall request{c.schema, c.queue_slot_count, c.lease_slot_count, c.reset};
  if (auto installed = storage::install_substrate(pool, request); !installed) {
    // The hint precedes the error itself because the old schema is already gone. Its command
    // leaves out --reset, as nothing remains to drop; with the default options it reads --schema
    // qel --queue-slot-count 16 --lease-slot-count 8.
    if (installed.error().dropped_and_not_installed) {
      std::cerr << fmt::format(
          "storage prepare-queue-storage-schema: --reset dropped schema '{0}' and installing it again failed, so "
          "the schema does not exist now. Fix the error below, then run `qel storage prepare-queue-storage-schema "
          "--schema {0} --queue-slot-count {1} --lease-slot-count {2}` to install it.\n",
          c.schema, c.queue_slot_count, c.lease_slot_count);
    }
    return Err{install_error(installed.error())};
  }
  // Members in ascending order of name: an object this command builds.
  Json out = Json::object();
  out["lease_slot_count"] = c.lease_slot_count;
  out["queue_slot_count"] = c.queue_slot_count;
  // A constant, not something read from the install's result.
  out["routing_changed"] = false;
  out["schema"] = c.schema;
  std::cout << dump_pretty(out) << "\n";
  return 0;
}

CommandResult rebuild_terminal_counters(db::Pool& pool) {
  QEL_TRY_ASSIGN(auto rebuilt, from_model(storage::rebuild_active_terminal_counters(pool)));
  // An empty optional means there was no schema to work on; that fails the command instead of
  // passing as zero rows rebuilt.
  if (!rebuilt) return Err{CommandError::message("no active queue-storage schema; nothing to rebuild")};
  std::cerr << fmt::format(
      "rebuilt terminal counters in schema '{}': {} folded counter row(s) populated from terminal_jobs; pending "
      "deltas cleared\n",
      rebuilt->schema, rebuilt->rows);
  return 0;
}

}  // namespace

CommandResult run_storage(const StorageCommand& command, db::Pool& pool) {
  // Each alternative of StorageCommand needs an overload here, or the visit does not compile.
  struct Visitor {
    db::Pool& pool;
    CommandResult operator()(const StorageStatusCommand&) const {
      QEL_TRY_ASSIGN(auto report, on_session(pool, read_report));
      print_report(report);
      return 0;
    }
    CommandResult operator()(const StoragePrepareCommand& c) const {
      // Details are settled before a session is borrowed, so malformed JSON fails without a
      // statement being sent.
      QEL_TRY_ASSIGN(auto details, prepare_details(c));
      return move_and_report(pool, [&](db::Connection& conn) { return storage::prepare(conn, c.engine, details); });
    }
    CommandResult operator()(const StoragePrepareQueueStorageSchemaCommand& c) const {
      return prepare_queue_storage_schema(pool, c);
    }
    CommandResult operator()(const StorageAbortCommand&) const {
      return move_and_report(pool, [](db::Connection& conn) { return storage::abort(conn); });
    }
    CommandResult operator()(const StorageEnterMixedTransitionCommand&) const {
      return move_and_report(pool, [](db::Connection& conn) { return storage::enter_mixed_transition(conn); });
    }
    CommandResult operator()(const StorageFinalizeCommand& c) const {
      // The check wins when both options are set, so nothing is finalized then.
      if (c.check) return check_finalize(pool);
      // Tests whether --wait was given, not its text: an empty string still waits, without a cap.
      if (c.wait) return wait_finalize(pool, *c.wait);
      return move_and_report(pool, [](db::Connection& conn) { return storage::finalize(conn); });
    }
    CommandResult operator()(const StorageRebuildTerminalCountersCommand&) const {
      return rebuild_terminal_counters(pool);
    }
  };
  return std::visit(Visitor{pool}, command);
}

}  // namespace qel::cli

// The audit trail: who did what, from where, to what, with what outcome.
// Rows live in qel_admin.audit_log. An action's row is written inside the
// action's own transaction (ActionRecord), so the two commit together;
// refusals and sign-in events are written in short transactions of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/commit_hook.h"
#include "db/pool.h"
#include "error.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::audit {

// Who acted: a principal of the server, the operating-system user of a
// command, or an anonymous caller of the server.
struct Actor {
  enum class Kind { Principal, OsUser, Anonymous };
  std::string name;
  Kind kind = Kind::Anonymous;
  std::optional<std::string> address;

  // The user running this process, marked as such.
  static Actor os_user();
};

std::string_view kind_name(Actor::Kind kind);

enum class Outcome { Ok, Refused, Failed };
std::string_view outcome_name(Outcome outcome);

struct Entry {
  std::string action;  // "job.retry", "queue.drain", "auth.login", ...
  Json target = Json::object();
  std::optional<std::int64_t> rows_affected;
  Outcome outcome = Outcome::Ok;
  std::optional<std::string> detail;
};

// Whether the trail exists (the program's schema was migrated).
ModelResult<bool> available(db::Executor& db);

// Writes one row on `db` (inside the caller's transaction when it has one).
ModelResult<std::int64_t> write(db::Executor& db, const Actor& actor, const Entry& entry);
// Writes one row in a transaction of its own.
ModelResult<std::int64_t> write(db::Pool& pool, const Actor& actor, const Entry& entry);
// A failed sign-in: folded into one row per name, address and minute.
ModelResult<void> failed_login(db::Pool& pool, const std::string& name, const std::optional<std::string>& address);

// The record of one action while it runs: installed as the commit hook of
// its thread, it writes the row inside the first transaction the action
// commits, so that a rolled-back action leaves no row. finish() then gives
// the row its affected-row count, or writes it in a transaction of its own
// when the action committed without one.
class ActionRecord final : public db::CommitHook {
 public:
  ActionRecord(Actor actor, std::string action, Json target);
  ActionRecord(const ActionRecord&) = delete;
  ActionRecord& operator=(const ActionRecord&) = delete;

  db::DbResult<void> before_commit(db::Executor& tx) override;

  // After a successful action. Best effort once the action committed: a
  // failure is logged, never turned into the action's failure.
  void succeeded(db::Pool& pool, std::optional<std::int64_t> rows_affected);
  // After a failed action: a row the action already committed is marked failed.
  void failed(db::Pool& pool, const std::string& detail);

 private:
  Actor actor_;
  Entry entry_;
  std::optional<std::int64_t> row_id_;
  db::CommitHook::Installed installed_;
};

struct Row {
  std::int64_t id = 0;
  Timestamp at;
  std::string principal;
  std::string principal_kind;
  std::optional<std::string> client_address;
  std::string action;
  RawJson target;
  std::optional<std::int64_t> rows_affected;
  std::string outcome;
  std::optional<std::string> detail;
  std::int32_t attempts = 1;
};

inline constexpr std::int64_t kDefaultListLimit = 100;
inline constexpr std::int64_t kMaxListLimit = 1000;

struct ListFilter {
  std::optional<Timestamp> since;
  std::optional<std::string> principal;
  std::optional<std::string> action;
  std::optional<std::int64_t> before_id;  // keyset: rows older than this one
  std::int64_t limit = kDefaultListLimit;  // clamped to 0..1000
};

// Newest first (by id).
ModelResult<std::vector<Row>> list(db::Executor& db, const ListFilter& filter);
// Deletes rows older than `older_than`; returns how many.
ModelResult<std::uint64_t> prune(db::Executor& db, Timestamp older_than);

// The JSON form of a row, as the API and `--json` give it.
Json to_json(const Row& row);

}  // namespace qel::audit

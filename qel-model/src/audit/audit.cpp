/*
 * Keeps the audit log table: writes rows, amends them, lists them and prunes old ones. An
 * ActionRecord carries one action's row through its life: before_commit inserts it with the
 * executor of the action's transaction, so that both stand or fall together, and succeeded or
 * failed later amends it over a separate pooled connection. row_id_ links the steps, being set
 * only once a row was inserted. Failed logins take another path, where repeated attempts share a
 * row.
 */
#include "audit/audit.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "db/transaction.h"
#include "util/log.h"

namespace qel::audit {
namespace {

auto logger() { return log::target("qel_model::audit"); }

constexpr std::string_view kInsert =
    "INSERT INTO qel_admin.audit_log (principal, principal_kind, client_address, action, target, rows_affected, "
    "outcome, detail) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING id";

// The order of the add calls must match $1 to $8 in kInsert; both write and before_commit bind
// through here.
db::Params insert_params(const Actor& actor, const Entry& entry) {
  return db::Params()
      .add(actor.name)
      .add(std::string(kind_name(actor.kind)))
      .add(actor.address)
      .add(entry.action)
      .add(entry.target)
      .add(entry.rows_affected)
      .add(std::string(outcome_name(entry.outcome)))
      .add(entry.detail);
}

}  // namespace

Actor Actor::os_user() {
  std::string name;
  // getpwuid returns storage that a later call may overwrite, so the name is copied at once. A
  // user without a passwd entry is recorded by number, for instance "uid:1234".
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) name = pw->pw_name;
  if (name.empty()) name = "uid:" + std::to_string(geteuid());
  return Actor{std::move(name), Kind::OsUser, std::nullopt};
}

std::string_view kind_name(Actor::Kind kind) {
  switch (kind) {
    case Actor::Kind::Principal: return "principal";
    case Actor::Kind::OsUser: return "os_user";
    case Actor::Kind::Anonymous: return "anonymous";
  }
  return "anonymous";
}

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::Refused: return "refused";
    case Outcome::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, which is recorded as a failure rather than a
  // success.
  return "failed";
}

ModelResult<bool> available(db::Executor& db) {
  // to_regclass gives NULL for a missing table instead of raising an error, so asking does not
  // abort a transaction the caller has open.
  QEL_TRY_DB_ASSIGN(bool exists, db.query_scalar<bool>("SELECT to_regclass('qel_admin.audit_log') IS NOT NULL"));
  return exists;
}

ModelResult<std::int64_t> write(db::Executor& db, const Actor& actor, const Entry& entry) {
  QEL_TRY_DB_ASSIGN(auto id, db.query_scalar<std::int64_t>(kInsert, insert_params(actor, entry)));
  return id;
}

ModelResult<std::int64_t> write(db::Pool& pool, const Actor& actor, const Entry& entry) {
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
  QEL_TRY_ASSIGN(auto id, write(tx, actor, entry));
  QEL_TRY_DB(tx.commit());
  return id;
}

// The name's length in the key keeps pairs apart that would otherwise join to the same text: name
// "ab" with address "c" hashes "2:abc", name "a" with address "bc" hashes "1:abc". The coalesce
// matters because a missing address would make the whole key NULL, and NULL keys do not conflict,
// so such attempts would not be merged.
ModelResult<void> failed_login(db::Pool& pool, const std::string& name, const std::optional<std::string>& address) {
  QEL_TRY_DB_ASSIGN(auto pooled, pool.acquire());
  // One row per name, address and minute; the key is built by the server
  // from its own clock so that every session agrees on the minute.
  QEL_TRY_DB(pooled->execute(
      "INSERT INTO qel_admin.audit_log (principal, principal_kind, client_address, action, target, outcome, detail, "
      "aggregation_key) VALUES ($1, 'anonymous', $2, 'auth.login', jsonb_build_object('name', $1::text), 'refused', "
      "'wrong name or password', 'login:' || md5(length($1) || ':' || $1 || coalesce($2, '')) || ':' || "
      "floor(extract(epoch FROM now()) / 60)::bigint) ON CONFLICT (aggregation_key) DO UPDATE SET attempts = "
      "qel_admin.audit_log.attempts + 1, at = clock_timestamp()",
      db::Params().add(name).add(address)));
  return {};
}

// The outcome starts as Ok because the row is inserted before the commit and normally becomes
// visible only with it; failed corrects it afterwards.
ActionRecord::ActionRecord(Actor actor, std::string action, Json target)
    : actor_(std::move(actor)), entry_{std::move(action), std::move(target), std::nullopt, Outcome::Ok, std::nullopt},
      installed_(*this) {}

db::DbResult<void> ActionRecord::before_commit(db::Executor& tx) {
  // One record yields one row: if a further transaction commits under the same record, nothing
  // more is inserted.
  if (row_id_) return {};
  QEL_TRY_ASSIGN(auto result, tx.query(kInsert, insert_params(actor_, entry_)));
  QEL_TRY_ASSIGN(auto row, result.first());
  QEL_TRY_ASSIGN(auto id, row.get<std::int64_t>(0));
  row_id_ = id;
  return {};
}

// Problems here are logged and not returned, since the action itself has already taken effect.
void ActionRecord::succeeded(db::Pool& pool, std::optional<std::int64_t> rows_affected) {
  entry_.rows_affected = rows_affected;
  if (!row_id_) {
    // The action committed without a transaction of its own (one implicit
    // statement): its row follows it.
    if (auto r = write(pool, actor_, entry_); !r) {
      logger()->error("audit row not written action={} error={}", entry_.action, r.error().message());
    }
    return;
  }
  // The row was inserted before the count was known, so a known count has to be added now.
  if (!rows_affected) return;
  auto conn = pool.acquire();
  if (!conn || !(*conn)->execute("UPDATE qel_admin.audit_log SET rows_affected = $2 WHERE id = $1",
                                 db::Params().add(*row_id_).add(*rows_affected))) {
    logger()->warn("audit row count not recorded action={} id={}", entry_.action, *row_id_);
  }
}

void ActionRecord::failed(db::Pool& pool, const std::string& detail) {
  if (!row_id_) return;  // rolled back, and its row with it
  auto conn = pool.acquire();
  if (!conn || !(*conn)->execute("UPDATE qel_admin.audit_log SET outcome = 'failed', detail = $2 WHERE id = $1",
                                 db::Params().add(*row_id_).add(detail))) {
    logger()->warn("audit row outcome not recorded action={} id={}", entry_.action, *row_id_);
  }
}

ModelResult<std::vector<Row>> list(db::Executor& db, const ListFilter& filter) {
  // A negative limit becomes 0 and returns an empty list without a query; PostgreSQL would reject
  // a negative LIMIT.
  const std::int64_t limit = std::clamp<std::int64_t>(filter.limit, 0, kMaxListLimit);
  std::vector<Row> out;
  if (limit == 0) return out;
  // A NULL parameter switches its condition off, and the casts give PostgreSQL a type for it. To
  // page, pass the last row's id as before_id: rows inserted meanwhile have higher ids and do not
  // shift the next page.
  QEL_TRY_DB_ASSIGN(
      auto result,
      db.query("SELECT id, at, principal, principal_kind, client_address, action, target, rows_affected, outcome, "
               "detail, attempts FROM qel_admin.audit_log WHERE ($1::timestamptz IS NULL OR at >= $1) AND ($2::text "
               "IS NULL OR principal = $2) AND ($3::text IS NULL OR action = $3) AND ($4::bigint IS NULL OR id < $4) "
               "ORDER BY id DESC LIMIT $5",
               db::Params()
                   .add(filter.since)
                   .add(filter.principal)
                   .add(filter.action)
                   .add(filter.before_id)
                   .add(limit)));
  out.reserve(static_cast<size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    auto r = result.row(i);
    Row row;
    QEL_TRY_DB_ASSIGN(row.id, r.get<std::int64_t>(0));
    QEL_TRY_DB_ASSIGN(row.at, r.get<Timestamp>(1));
    QEL_TRY_DB_ASSIGN(row.principal, r.get<std::string>(2));
    QEL_TRY_DB_ASSIGN(row.principal_kind, r.get<std::string>(3));
    QEL_TRY_DB_ASSIGN(row.client_address, r.get<std::optional<std::string>>(4));
    QEL_TRY_DB_ASSIGN(row.action, r.get<std::string>(5));
    QEL_TRY_DB_ASSIGN(row.target, r.get<RawJson>(6));
    QEL_TRY_DB_ASSIGN(row.rows_affected, r.get<std::optional<std::int64_t>>(7));
    QEL_TRY_DB_ASSIGN(row.outcome, r.get<std::string>(8));
    QEL_TRY_DB_ASSIGN(row.detail, r.get<std::optional<std::string>>(9));
    QEL_TRY_DB_ASSIGN(row.attempts, r.get<std::int32_t>(10));
    out.push_back(std::move(row));
  }
  return out;
}

// The bound is exclusive: a row stamped exactly older_than stays. Merged login rows age from their
// latest attempt, because failed_login renews their time.
ModelResult<std::uint64_t> prune(db::Executor& db, Timestamp older_than) {
  QEL_TRY_DB_ASSIGN(auto n, db.execute("DELETE FROM qel_admin.audit_log WHERE at < $1", db::Params().add(older_than)));
  return n;
}

Json to_json(const Row& row) {
  Json j = Json::object();
  j["id"] = row.id;
  j["at"] = format_rfc3339(row.at);
  j["principal"] = row.principal;
  j["principal_kind"] = row.principal_kind;
  j["client_address"] = row.client_address ? Json(*row.client_address) : Json(nullptr);
  j["action"] = row.action;
  // The target is parsed so that it nests as JSON instead of appearing as a quoted string. The
  // final false makes parse return a discarded value on malformed text rather than throw.
  j["target"] = Json::parse(row.target.text(), nullptr, false);
  j["rows_affected"] = row.rows_affected ? Json(*row.rows_affected) : Json(nullptr);
  j["outcome"] = row.outcome;
  j["detail"] = row.detail ? Json(*row.detail) : Json(nullptr);
  j["attempts"] = row.attempts;
  return j;
}

}  // namespace qel::audit

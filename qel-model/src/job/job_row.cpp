#include "job/job_row.h"

namespace qel {
namespace {

db::DbResult<JobState> decode_state_at(const db::Row& row, int column) {
  QEL_TRY_ASSIGN(auto label, row.get_named(column, kJobStateTypeName));
  if (!label) return Err{row.unexpected_null(column)};
  auto state = job_state::decode(*label);
  if (!state) return Err{row.decode_error(column, state.error())};
  return *state;
}

}  // namespace

db::DbResult<JobState> read_state_column(const db::Row& row) {
  auto idx = row.result().column_index("state");
  if (!idx) return Err{db::DbError::make(db::DbError::Kind::ColumnNotFound, "state")};
  return decode_state_at(row, *idx);
}

db::DbResult<JobState> read_state_scalar(const db::QueryResult& result) {
  QEL_TRY_ASSIGN(auto row, result.first());
  return decode_state_at(row, 0);
}

db::DbResult<std::optional<db::Bytes>> read_unique_key_column(const db::Row& row) {
  return row.get<std::optional<db::Bytes>>("unique_key");
}

db::DbResult<std::vector<std::string>> read_tags_column(const db::Row& row) {
  return row.get<std::vector<std::string>>("tags");
}

db::DbResult<std::optional<std::vector<RawJson>>> read_errors_column(const db::Row& row) {
  return row.get<std::optional<std::vector<RawJson>>>("errors");
}

db::DbResult<std::optional<db::Uuid>> read_callback_id_column(const db::Row& row) {
  return row.get<std::optional<db::Uuid>>("callback_id");
}

db::DbResult<JobRow> JobRow::from_row(const db::Row& row) {
  JobRow j;
  QEL_TRY_ASSIGN(j.id, row.get<std::int64_t>("id"));
  QEL_TRY_ASSIGN(j.kind, row.get<std::string>("kind"));
  QEL_TRY_ASSIGN(j.queue, row.get<std::string>("queue"));
  QEL_TRY_ASSIGN(j.args, row.get<RawJson>("args"));
  QEL_TRY_ASSIGN(j.state, read_state_column(row));
  QEL_TRY_ASSIGN(j.priority, row.get<std::int16_t>("priority"));
  QEL_TRY_ASSIGN(j.attempt, row.get<std::int16_t>("attempt"));
  QEL_TRY_ASSIGN(j.run_lease, row.get<std::int64_t>("run_lease"));
  QEL_TRY_ASSIGN(j.max_attempts, row.get<std::int16_t>("max_attempts"));
  QEL_TRY_ASSIGN(j.run_at, row.get<Timestamp>("run_at"));
  QEL_TRY_ASSIGN(j.heartbeat_at, row.get<std::optional<Timestamp>>("heartbeat_at"));
  QEL_TRY_ASSIGN(j.deadline_at, row.get<std::optional<Timestamp>>("deadline_at"));
  QEL_TRY_ASSIGN(j.attempted_at, row.get<std::optional<Timestamp>>("attempted_at"));
  QEL_TRY_ASSIGN(j.finalized_at, row.get<std::optional<Timestamp>>("finalized_at"));
  QEL_TRY_ASSIGN(j.created_at, row.get<Timestamp>("created_at"));
  QEL_TRY_ASSIGN(j.errors, read_errors_column(row));
  QEL_TRY_ASSIGN(j.metadata, row.get<RawJson>("metadata"));
  QEL_TRY_ASSIGN(j.tags, read_tags_column(row));
  QEL_TRY_ASSIGN(j.unique_key, read_unique_key_column(row));
  QEL_TRY_ASSIGN(j.callback_id, read_callback_id_column(row));
  QEL_TRY_ASSIGN(j.callback_timeout_at, row.get<std::optional<Timestamp>>("callback_timeout_at"));
  QEL_TRY_ASSIGN(j.callback_filter, row.get<std::optional<std::string>>("callback_filter"));
  QEL_TRY_ASSIGN(j.callback_on_complete, row.get<std::optional<std::string>>("callback_on_complete"));
  QEL_TRY_ASSIGN(j.callback_on_fail, row.get<std::optional<std::string>>("callback_on_fail"));
  QEL_TRY_ASSIGN(j.callback_transform, row.get<std::optional<std::string>>("callback_transform"));
  QEL_TRY_ASSIGN(j.progress, row.get<std::optional<RawJson>>("progress"));
  return j;
}

Json timestamp_json(const std::optional<Timestamp>& t) { return t ? Json(format_rfc3339(*t)) : Json(nullptr); }

Json bytes_json(const std::optional<db::Bytes>& bytes) {
  if (!bytes) return nullptr;
  Json arr = Json::array();
  for (auto b : *bytes) arr.push_back(b);
  return arr;
}

Json uuid_json(const std::optional<db::Uuid>& uuid) {
  return uuid ? Json(db::PgType<db::Uuid>::encode(*uuid)) : Json(nullptr);
}

void write_state_field(Json& object, std::optional<JobState> state) {
  object["state"] = state ? job_state::serialize(*state) : Json(nullptr);
}

void write_tags_field(Json& object, const std::vector<std::string>& tags) {
  Json arr = Json::array();
  for (const auto& t : tags) arr.push_back(t);
  object["tags"] = std::move(arr);
}

void JobRow::serialize_flattened(Json& o) const {
  o["id"] = id;
  o["kind"] = kind;
  o["queue"] = queue;
  o["args"] = embed(args);
  o["state"] = job_state::serialize(state);
  o["priority"] = priority;
  o["attempt"] = attempt;
  o["run_lease"] = run_lease;
  o["max_attempts"] = max_attempts;
  o["run_at"] = format_rfc3339(run_at);
  o["heartbeat_at"] = timestamp_json(heartbeat_at);
  o["deadline_at"] = timestamp_json(deadline_at);
  o["attempted_at"] = timestamp_json(attempted_at);
  o["finalized_at"] = timestamp_json(finalized_at);
  o["created_at"] = format_rfc3339(created_at);
  if (errors) {
    Json arr = Json::array();
    for (const auto& e : *errors) arr.push_back(embed(e));
    o["errors"] = std::move(arr);
  } else {
    o["errors"] = nullptr;
  }
  o["metadata"] = embed(metadata);
  write_tags_field(o, tags);
  o["unique_key"] = bytes_json(unique_key);
  o["unique_states"] = optional_json(unique_states);
  o["callback_id"] = uuid_json(callback_id);
  o["callback_timeout_at"] = timestamp_json(callback_timeout_at);
  o["callback_filter"] = optional_json(callback_filter);
  o["callback_on_complete"] = optional_json(callback_on_complete);
  o["callback_on_fail"] = optional_json(callback_on_fail);
  o["callback_transform"] = optional_json(callback_transform);
  o["progress"] = progress ? embed(*progress) : Json(nullptr);
}

Json JobRow::to_json() const {
  Json o = Json::object();
  serialize_flattened(o);
  return o;
}

std::string JobRow::serialize_pretty() const { return dump_pretty(to_json()); }
std::string JobRow::serialize_compact() const { return dump_compact(to_json()); }

}  // namespace qel

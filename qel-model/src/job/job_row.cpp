/*
 * Decodes a job from a database row and writes it out as JSON. JobRow::from_row reads column by
 * column and stops at the first failure, using small readers for the columns whose decoding can
 * also be asked for on its own. In the other direction write_members lists the members once, and
 * to_json and both serialize functions reach it through write_json, so the three forms agree on
 * members and order. The free *_json and write_*_field functions build single Json values instead
 * of going through the writer.
 */
#include "job/job_row.h"

namespace qel {
namespace {

// Shared by the lookup by name and the scalar read. A NULL state or a label job_state::decode does
// not know is an error tied to the column, never a default state.
db::DbResult<JobState> decode_state_at(const db::Row& row, int column) {
  QEL_TRY_ASSIGN(auto label, row.get_named(column, kJobStateTypeName));
  if (!label) return Err{row.unexpected_null(column)};
  auto state = job_state::decode(*label);
  if (!state) return Err{row.decode_error(column, state.error())};
  return *state;
}

}  // namespace

// decode_state_at works by position, so the name is resolved first; a result without a state
// column fails with ColumnNotFound.
db::DbResult<JobState> read_state_column(const db::Row& row) {
  auto idx = row.result().column_index("state");
  if (!idx) return Err{db::DbError::make(db::DbError::Kind::ColumnNotFound, "state")};
  return decode_state_at(row, *idx);
}

// Takes the first column of the first row whatever its name, so the query must select the state
// first.
db::DbResult<JobState> read_state_scalar(const db::QueryResult& result) {
  QEL_TRY_ASSIGN(auto row, result.first());
  return decode_state_at(row, 0);
}

db::DbResult<std::optional<db::Bytes>> read_unique_key_column(const db::Row& row) {
  return row.get<std::optional<db::Bytes>>("unique_key");
}

// Not optional, unlike unique_key and errors: the type leaves no way to represent a NULL tags
// column.
db::DbResult<std::vector<std::string>> read_tags_column(const db::Row& row) {
  return row.get<std::vector<std::string>>("tags");
}

// A NULL column reads as an empty optional, which stays distinct from an array with no elements.
// The elements are kept as raw JSON.
db::DbResult<std::optional<std::vector<RawJson>>> read_errors_column(const db::Row& row) {
  return row.get<std::optional<std::vector<RawJson>>>("errors");
}

db::DbResult<std::optional<db::Uuid>> read_callback_id_column(const db::Row& row) {
  return row.get<std::optional<db::Uuid>>("callback_id");
}

// The select behind the row must supply every column named here. unique_states is not read and
// keeps its default. Errors stay database errors, so a model operation has to convert them, for
// instance with QEL_TRY_DB_ASSIGN.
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

// An absent time becomes JSON null, so the caller still has a value to store under its key.
Json timestamp_json(const std::optional<Timestamp>& t) { return t ? Json(format_rfc3339(*t)) : Json(nullptr); }

// Bytes become an array with one element each, not a string: 0x01 0x0a gives [1,10]. Absent bytes
// give null, while present but empty bytes give [].
Json bytes_json(const std::optional<db::Bytes>& bytes) {
  if (!bytes) return nullptr;
  Json arr = Json::array();
  for (auto b : *bytes) arr.push_back(b);
  return arr;
}

Json uuid_json(const std::optional<db::Uuid>& uuid) {
  return uuid ? Json(db::PgType<db::Uuid>::encode(*uuid)) : Json(nullptr);
}

// The key is set even without a state, as null, and replaces any value already under it.
void write_state_field(Json& object, std::optional<JobState> state) {
  object["state"] = state ? job_state::serialize(*state) : Json(nullptr);
}

void write_tags_field(Json& object, const std::vector<std::string>& tags) {
  // Starting from an explicit array makes an empty tag list come out as [] and not null.
  Json arr = Json::array();
  for (const auto& t : tags) arr.push_back(t);
  object["tags"] = std::move(arr);
}

// A state is written as a JSON string with the text of as_str, not as a number.
void write_value(JsonWriter& w, JobState v) { w.string(job_state::as_str(v)); }
// Uses the same encoding as uuid_json, so both paths give the same text for an id.
void write_value(JsonWriter& w, const db::Uuid& v) { w.string(db::PgType<db::Uuid>::encode(v)); }

// Writes members only; the caller opens and closes the object. This lets dlq_row_json append its
// own members after the job's. The order of the calls is the order in the output, and a field
// added to JobRow appears in JSON only once it is added here.
void JobRow::write_members(JsonWriter& w) const {
  write_member(w, "id", id);
  write_member(w, "kind", kind);
  write_member(w, "queue", queue);
  write_member(w, "args", args);
  write_member(w, "state", state);
  write_member(w, "priority", priority);
  write_member(w, "attempt", attempt);
  write_member(w, "run_lease", run_lease);
  write_member(w, "max_attempts", max_attempts);
  write_member(w, "run_at", run_at);
  write_member(w, "heartbeat_at", heartbeat_at);
  write_member(w, "deadline_at", deadline_at);
  write_member(w, "attempted_at", attempted_at);
  write_member(w, "finalized_at", finalized_at);
  write_member(w, "created_at", created_at);
  write_member(w, "errors", errors);
  write_member(w, "metadata", metadata);
  write_member(w, "tags", tags);
  write_member(w, "unique_key", unique_key);
  // from_row leaves this field alone, so for a job read that way the default is what gets written.
  write_member(w, "unique_states", unique_states);
  write_member(w, "callback_id", callback_id);
  write_member(w, "callback_timeout_at", callback_timeout_at);
  write_member(w, "callback_filter", callback_filter);
  write_member(w, "callback_on_complete", callback_on_complete);
  write_member(w, "callback_on_fail", callback_on_fail);
  write_member(w, "callback_transform", callback_transform);
  write_member(w, "progress", progress);
}

void JobRow::write_json(JsonWriter& w) const {
  w.begin_object();
  write_members(w);
  w.end_object();
}

// Goes through write_json as the text forms do, so the Json value cannot drift from them in its
// members.
Json JobRow::to_json() const {
  return embed_written([&](JsonWriter& w) { write_json(w); });
}

std::string JobRow::serialize_pretty() const {
  // The qualifier is needed: inside the class a plain write_json finds the member, which hides the
  // free function. The call within the lambda means the member.
  return qel::write_json(JsonLayout::Pretty, [&](JsonWriter& w) { write_json(w); });
}

// Differs from serialize_pretty in layout alone.
std::string JobRow::serialize_compact() const {
  return qel::write_json(JsonLayout::Compact, [&](JsonWriter& w) { write_json(w); });
}

}  // namespace qel

/*
 * Converts batch operations between database rows, JSON and command-line text, and holds the rules
 * for their specs and filters. The JSON readers pick the known members out of a raw object with
 * named_members, then convert each one through small typed helpers that report errors as plain
 * strings. The outer callers add the context: from_row names the column, and the command-line
 * parsers append a text position. Reading checks shape and integer width; the limits on priority
 * and queue name are applied separately by BatchOperationSpec::validate.
 */
#include "batch_operations/record.h"

#include <fmt/format.h>

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>

#include "queue_storage/raw_json.h"

namespace qel::batch_operations {
namespace {

namespace rj = queue_storage::raw_json;
using rj::Kind;

// A name's index is the numeric value of its enumerator: as_str indexes the table and
// state_from_str casts the index back. The order must therefore follow the enum; "running", for
// instance, stands for value 2.
constexpr std::array<std::string_view, 7> kStateNames = {"pending",   "scanning",  "running", "cancelling",
                                                         "completed", "cancelled", "failed"};
// Index and enumerator are tied here as well, and the same texts serve as the op_kind column, the
// JSON tag and the command-line kind.
constexpr std::array<std::string_view, 2> kKindNames = {"set_priority", "move_queue"};

using Members = std::map<std::string, RawJson, std::less<>>;

std::string invalid_type(const RawJson& value, std::string_view expected) {
  return "invalid type: " + rj::describe(value) + ", expected " + std::string(expected);
}

// The members of an object that the type names; others are skipped, a named
// member given twice is refused.
Result<Members, std::string> named_members(const RawJson& value, std::initializer_list<std::string_view> names,
                                           std::string_view expected) {
  if (rj::kind_of(value) != Kind::Object) return Err{invalid_type(value, expected)};
  Members out;
  for (auto& [name, member] : rj::object_members(value)) {
    // Unknown names are dropped before the duplicate check, so an unknown member may appear twice
    // without an error.
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    // emplace does not overwrite; it reports false when the name is already there, which is how a
    // repeated member is noticed.
    if (!out.emplace(name, std::move(member)).second) return Err{"duplicate field `" + name + "`"};
  }
  return out;
}

// A member that is missing or null is absent.
const RawJson* present(const Members& members, std::string_view name) {
  auto it = members.find(name);
  if (it == members.end() || rj::is_null(it->second)) return nullptr;
  return &it->second;
}

// Both bounds are included, and `expected` doubles as the type name in the messages.
Result<std::int64_t, std::string> integer(const RawJson& value, std::string_view expected, std::int64_t min,
                                          std::int64_t max) {
  if (rj::kind_of(value) != Kind::Number) return Err{invalid_type(value, expected)};
  const std::string& text = value.text();
  // A number written with a point or an exponent is refused even when its value is whole, such as
  // 1.0 or 1e3.
  if (text.find_first_of(".eE") != std::string::npos) {
    return Err{"invalid type: floating point `" + text + "`, expected " + std::string(expected)};
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Catches overflow of 64 bits, leftover characters and values outside the bounds. With the i16
  // bounds, 40000 parses but exceeds 32767, giving "invalid value: integer `40000`, expected i16".
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    return Err{"invalid value: integer `" + text + "`, expected " + std::string(expected)};
  }
  return n;
}

Result<std::int16_t, std::string> int16(const RawJson& value) {
  QEL_TRY_ASSIGN(auto n, integer(value, "i16", std::numeric_limits<std::int16_t>::min(),
                                 std::numeric_limits<std::int16_t>::max()));
  // The bounds passed above make this narrowing lossless.
  return static_cast<std::int16_t>(n);
}

Result<std::int64_t, std::string> int64(const RawJson& value) {
  // These bounds exclude no 64-bit value, so a number too large is caught by from_chars:
  // 9223372036854775808 is one past the maximum and is refused.
  return integer(value, "i64", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

Result<std::string, std::string> string(const RawJson& value) {
  if (rj::kind_of(value) != Kind::String) return Err{invalid_type(value, "a string")};
  return rj::string_value(value);
}

Result<std::optional<std::string>, std::string> optional_string(const Members& m, std::string_view name) {
  const RawJson* v = present(m, name);
  // Missing and null both give an empty optional, while an empty string counts as a value. Another
  // JSON type is an error.
  if (!v) return std::optional<std::string>();
  QEL_TRY_ASSIGN(auto s, string(*v));
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<Timestamp>, std::string> optional_timestamp(const Members& m, std::string_view name) {
  const RawJson* v = present(m, name);
  if (!v) return std::optional<Timestamp>();
  QEL_TRY_ASSIGN(auto s, string(*v));
  auto t = parse_rfc3339(s);
  if (!t) return Err{"invalid value: string \"" + s + "\", expected an RFC 3339 date-time with an offset"};
  return std::optional<Timestamp>(*t);
}

Result<std::int16_t, std::string> required_int16(const Members& m, std::string_view name) {
  // Uses find instead of present(), so an explicit null is reported as a wrong type and not as a
  // missing field.
  auto it = m.find(name);
  if (it == m.end()) return Err{"missing field `" + std::string(name) + "`"};
  return int16(it->second);
}

Result<std::optional<std::int16_t>, std::string> optional_int16(const Members& m, std::string_view name) {
  const RawJson* v = present(m, name);
  if (!v) return std::optional<std::int16_t>();
  QEL_TRY_ASSIGN(auto n, int16(*v));
  return std::optional<std::int16_t>(n);
}

template <size_t N>
std::string expected_variants(const std::array<std::string_view, N>& names) {
  // Two names are joined with "or", as in "`set_priority` or `move_queue`"; other sizes become a
  // comma-separated list after "one of".
  if (N == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = "one of ";
  for (size_t i = 0; i < N; ++i) out += (i ? ", `" : "`") + std::string(names[i]) + "`";
  return out;
}

Result<BatchOperationKind, std::string> kind_variant(const RawJson& value) {
  QEL_TRY_ASSIGN(auto text, string(value));
  // The index of the matching name is the enumerator's value. The comparison is exact, including
  // case.
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (text == kKindNames[i]) return static_cast<BatchOperationKind>(i);
  }
  return Err{"unknown variant `" + text + "`, expected " + expected_variants(kKindNames)};
}

// The variant's members, without its tag.
Result<BatchOperationSpec, std::string> spec_body(BatchOperationKind kind, const RawJson& value) {
  // Members not named here are skipped, so the value may still carry its op_kind tag, as it does
  // when BatchOperationSpec::from_json passes the whole object on.
  if (kind == BatchOperationKind::SetPriority) {
    QEL_TRY_ASSIGN(auto m, named_members(value, {"priority"}, "struct SetPrioritySpec"));
    QEL_TRY_ASSIGN(auto priority, required_int16(m, "priority"));
    return BatchOperationSpec{SetPriority{priority}};
  }
  QEL_TRY_ASSIGN(auto m, named_members(value, {"queue", "priority"}, "struct MoveQueueSpec"));
  auto queue = m.find("queue");
  if (queue == m.end()) return Err{std::string("missing field `queue`")};
  QEL_TRY_ASSIGN(auto name, string(queue->second));
  // For a queue move the priority may be missing or null and then stays empty, whereas the
  // set_priority variant above requires it.
  QEL_TRY_ASSIGN(auto priority, optional_int16(m, "priority"));
  return BatchOperationSpec{MoveQueue{std::move(name), priority}};
}

// Where a command-line text's reading failed: the line and column of its
// last character (1-based), since the value as a whole is refused.
std::string end_position(std::string_view text) {
  const size_t last = text.find_last_not_of(" \t\r\n");
  const size_t end = last == std::string_view::npos ? 0 : last + 1;
  size_t line = 1, column = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // UTF-8 continuation bytes are passed over, so a column is a character and not a byte.
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// One JSON document, nothing but whitespace after it; a syntax error names
// its position.
Result<RawJson, std::string> parse_document(std::string_view text) {
  // The text is read twice: nlohmann's parser checks the syntax because its errors carry a
  // position, and RawJson then produces the value that is returned.
  try {
    const Json checked = Json::parse(text);
    (void)checked;
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // nlohmann: "[json.exception.parse_error.101] parse error at line L, column C: detail"
    const auto at = what.find(" at line ");
    // The search starts at the position part, so that an earlier ": " in the message is not
    // mistaken for the one before the detail.
    const auto colon = what.find(": ", at == std::string::npos ? 0 : at);
    std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
    std::string where;
    if (at != std::string::npos && colon != std::string::npos) {
      where = what.substr(at, colon - at);
      where.erase(std::remove(where.begin(), where.end(), ','), where.end());
    }
    return Err{detail + where};
  }
  auto raw = RawJson::parse(text);
  // Errors from this second reading get the end of the text as their position.
  if (!raw) return Err{raw.error() + end_position(text)};
  return std::move(raw).value();
}

template <class T>
Result<T, std::string> with_position(Result<T, std::string> r, std::string_view text) {
  if (!r) return Err{r.error() + end_position(text)};
  return r;
}

Json optional_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// There is no range check on the index, so the argument must be a real enumerator.
std::string_view as_str(BatchOperationState state) { return kStateNames[static_cast<size_t>(state)]; }
std::string_view as_str(BatchOperationKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

ModelResult<BatchOperationState> state_from_str(std::string_view text) {
  for (size_t i = 0; i < kStateNames.size(); ++i) {
    if (text == kStateNames[i]) return static_cast<BatchOperationState>(i);
  }
  return Err{ModelError::Validation{"unknown batch operation state: " + std::string(text)}};
}

// ---- Spec ----

BatchOperationKind BatchOperationSpec::kind() const {
  // Whatever is not SetPriority is reported as MoveQueue, so a further alternative in the variant
  // needs a case of its own here.
  return std::holds_alternative<SetPriority>(change) ? BatchOperationKind::SetPriority : BatchOperationKind::MoveQueue;
}

// The from_json readers do not call this, so a spec that was merely parsed may still hold a
// priority of 9 or an empty queue name.
ModelResult<void> BatchOperationSpec::validate() const {
  auto priority_ok = [](std::int16_t p) { return p >= 1 && p <= 4; };
  if (const auto* move = std::get_if<MoveQueue>(&change)) {
    size_t chars = 0;
    // Counts the bytes that start a UTF-8 character, so 200 two-byte letters, 400 bytes, are still
    // within the limit.
    for (char c : move->queue) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars < 1 || chars > 200) return Err{ModelError::Validation{"destination queue must be 1..=200 characters"}};
    // An absent priority is accepted for a move; a given one must be within 1 to 4.
    if (move->priority && !priority_ok(*move->priority)) {
      return Err{ModelError::Validation{"priority must be between 1 and 4"}};
    }
    return {};
  }
  // The MoveQueue case has returned by now, so std::get finds the other alternative.
  if (!priority_ok(std::get<SetPriority>(change).priority)) {
    return Err{ModelError::Validation{"priority must be between 1 and 4"}};
  }
  return {};
}

Json BatchOperationSpec::to_json() const {
  Json out = Json::object();
  out["op_kind"] = std::string(as_str(kind()));
  if (const auto* move = std::get_if<MoveQueue>(&change)) {
    out["queue"] = move->queue;
    // Written as null when absent, which from_json reads back as absent.
    out["priority"] = move->priority ? Json(*move->priority) : Json(nullptr);
  } else {
    out["priority"] = std::get<SetPriority>(change).priority;
  }
  return out;
}

Result<BatchOperationSpec, std::string> BatchOperationSpec::from_json(const RawJson& value) {
  // The object is read in two passes: this one takes just the tag, and spec_body then reads the
  // members belonging to that kind from the same value.
  QEL_TRY_ASSIGN(auto m, named_members(value, {"op_kind"}, "internally tagged enum BatchOperationSpec"));
  auto tag = m.find("op_kind");
  if (tag == m.end()) return Err{std::string("missing field `op_kind`")};
  QEL_TRY_ASSIGN(auto kind, kind_variant(tag->second));
  return spec_body(kind, value);
}

// ---- Filter ----

bool BatchOperationFilter::selects_nothing_in_particular() const {
  // An empty ids list counts as no criterion here, whereas in matches() a list that is present but
  // empty lets no job through.
  return !kind && !queue && !tag && !state && !created_at_gte && !created_at_lt && (!ids || ids->empty());
}

bool BatchOperationFilter::matches(const JobRow& job, std::int64_t after_job_id, std::int64_t max_job_id) const {
  // The lower bound is excluded and the upper one included: after 100 with a maximum of 250 covers
  // ids 101 to 250. This lets the last handled id serve directly as the next lower bound.
  if (job.id <= after_job_id || job.id > max_job_id) return false;
  // Applies whatever the filter says, so a filter asking for a state other than these two matches
  // nothing.
  if (job.state != JobState::Available && job.state != JobState::Scheduled) return false;
  if (state && *state != job.state) return false;
  if (kind && *kind != job.kind) return false;
  if (queue && *queue != job.queue) return false;
  // One equal tag among the job's tags is enough.
  if (tag && std::find(job.tags.begin(), job.tags.end(), *tag) == job.tags.end()) return false;
  if (ids && std::find(ids->begin(), ids->end(), job.id) == ids->end()) return false;
  // The time range is half-open: a job created exactly at created_at_gte matches, and one created
  // exactly at created_at_lt does not. Adjacent ranges therefore do not share a job.
  if (created_at_gte && job.created_at < *created_at_gte) return false;
  if (created_at_lt && !(job.created_at < *created_at_lt)) return false;
  return true;
}

// Absent criteria are written as null, so the keys are the same for each filter. An empty ids list
// is written as an empty array and stays distinct from an absent one.
Json BatchOperationFilter::to_json() const {
  Json out = Json::object();
  out["kind"] = optional_json(kind);
  out["queue"] = optional_json(queue);
  out["ids"] = ids ? Json(*ids) : Json(nullptr);
  out["tag"] = optional_json(tag);
  out["state"] = state ? job_state::serialize(*state) : Json(nullptr);
  out["created_at_gte"] = created_at_gte ? Json(format_rfc3339(*created_at_gte)) : Json(nullptr);
  out["created_at_lt"] = created_at_lt ? Json(format_rfc3339(*created_at_lt)) : Json(nullptr);
  return out;
}

Result<BatchOperationFilter, std::string> BatchOperationFilter::from_json(const RawJson& value) {
  // A name outside this list is skipped without an error, so a misspelt member leaves its
  // criterion unset.
  QEL_TRY_ASSIGN(auto m, named_members(value,
                                       {"kind", "queue", "ids", "tag", "state", "created_at_gte", "created_at_lt"},
                                       "struct BatchOperationFilter"));
  BatchOperationFilter f;
  QEL_TRY_ASSIGN(f.kind, optional_string(m, "kind"));
  QEL_TRY_ASSIGN(f.queue, optional_string(m, "queue"));
  if (const RawJson* ids = present(m, "ids")) {
    if (rj::kind_of(*ids) != Kind::Array) return Err{invalid_type(*ids, "a sequence")};
    std::vector<std::int64_t> list;
    // The first element that is not a 64-bit integer fails the whole filter; no partial list is
    // kept.
    for (const auto& e : rj::array_elements(*ids)) {
      QEL_TRY_ASSIGN(auto id, int64(e));
      list.push_back(id);
    }
    f.ids = std::move(list);
  }
  QEL_TRY_ASSIGN(f.tag, optional_string(m, "tag"));
  if (const RawJson* state = present(m, "state")) {
    // Checked first because string_value needs a string, and so that the message can say what was
    // expected. Unknown state names are left to job_state::deserialize, whose error text is passed
    // on.
    if (rj::kind_of(*state) != Kind::String) return Err{invalid_type(*state, "a job state")};
    auto s = job_state::deserialize(Json(rj::string_value(*state)));
    if (!s) return Err{s.error()};
    f.state = *s;
  }
  QEL_TRY_ASSIGN(f.created_at_gte, optional_timestamp(m, "created_at_gte"));
  QEL_TRY_ASSIGN(f.created_at_lt, optional_timestamp(m, "created_at_lt"));
  return f;
}

// ---- Cursor ----

Json BatchOperationCursor::to_json() const {
  Json out = Json::object();
  out["after_job_id"] = after_job_id;
  out["max_job_id"] = max_job_id;
  return out;
}

Result<BatchOperationCursor, std::string> BatchOperationCursor::from_json(const RawJson& value) {
  QEL_TRY_ASSIGN(auto m, named_members(value, {"after_job_id", "max_job_id"}, "struct BatchOperationCursor"));
  BatchOperationCursor c;
  // Each pair holds a member name and a pointer to the field it fills, so both members follow the
  // same rules: required, and not null. `{"after_job_id":100}` fails with "missing field
  // `max_job_id`".
  for (auto [name, field] : {std::pair{"after_job_id", &c.after_job_id}, std::pair{"max_job_id", &c.max_job_id}}) {
    auto it = m.find(name);
    if (it == m.end()) return Err{"missing field `" + std::string(name) + "`"};
    QEL_TRY_ASSIGN(*field, int64(it->second));
  }
  return c;
}

// ---- Record ----

db::DbResult<BatchOperation> BatchOperation::from_row(const db::Row& row) {
  // Finds the column index for error reports; an unknown name falls back to index 0.
  auto column = [&](std::string_view name) { return row.result().column_index(name).value_or(0); };
  BatchOperation op;
  QEL_TRY_ASSIGN(auto kind_text, row.get<std::string>("op_kind"));
  QEL_TRY_ASSIGN(auto state_text, row.get<std::string>("state"));
  QEL_TRY_ASSIGN(op.id, row.get<db::Uuid>("id"));
  auto kind = std::find(kKindNames.begin(), kKindNames.end(), kind_text);
  if (kind == kKindNames.end()) {
    // The text goes through ModelError so that it has the same form as the message for an unknown
    // state below.
    return Err{row.decode_error(column("op_kind"),
                                ModelError(ModelError::Validation{"unknown batch operation kind: " + kind_text})
                                    .message())};
  }
  // The distance from the start of the table is the enumerator's value. The variant inside spec is
  // chosen separately, by the tag in its own JSON.
  op.op_kind = static_cast<BatchOperationKind>(kind - kKindNames.begin());
  QEL_TRY_ASSIGN(auto filter, row.get<RawJson>("filter"));
  auto f = BatchOperationFilter::from_json(filter);
  // The JSON readers return bare strings; decode_error ties them to the column, so a damaged row
  // tells which value could not be read.
  if (!f) return Err{row.decode_error(column("filter"), f.error())};
  op.filter = std::move(f).value();
  QEL_TRY_ASSIGN(auto spec, row.get<RawJson>("spec"));
  auto s = BatchOperationSpec::from_json(spec);
  if (!s) return Err{row.decode_error(column("spec"), s.error())};
  op.spec = std::move(s).value();
  auto state = state_from_str(state_text);
  if (!state) return Err{row.decode_error(column("state"), state.error().message())};
  op.state = *state;
  QEL_TRY_ASSIGN(op.submitted_by, row.get<std::optional<std::string>>("submitted_by"));
  QEL_TRY_ASSIGN(op.submitted_at, row.get<Timestamp>("submitted_at"));
  QEL_TRY_ASSIGN(op.started_at, row.get<std::optional<Timestamp>>("started_at"));
  QEL_TRY_ASSIGN(op.finalized_at, row.get<std::optional<Timestamp>>("finalized_at"));
  QEL_TRY_ASSIGN(auto cursor, row.get<std::optional<RawJson>>("cursor"));
  // A null column leaves the cursor empty, while a stored one must hold both ids.
  if (cursor) {
    auto c = BatchOperationCursor::from_json(*cursor);
    if (!c) return Err{row.decode_error(column("cursor"), c.error())};
    op.cursor = *c;
  }
  // The total is read as optional, unlike the three counters after it, so a record can exist
  // without a known total.
  QEL_TRY_ASSIGN(op.total_matched, row.get<std::optional<std::int64_t>>("total_matched"));
  QEL_TRY_ASSIGN(op.processed, row.get<std::int64_t>("processed"));
  QEL_TRY_ASSIGN(op.skipped, row.get<std::int64_t>("skipped"));
  QEL_TRY_ASSIGN(op.errored, row.get<std::int64_t>("errored"));
  QEL_TRY_ASSIGN(op.last_error, row.get<std::optional<std::string>>("last_error"));
  QEL_TRY_ASSIGN(op.runner_instance, row.get<std::optional<db::Uuid>>("runner_instance"));
  QEL_TRY_ASSIGN(op.retention_until, row.get<std::optional<Timestamp>>("retention_until"));
  QEL_TRY_ASSIGN(op.updated_at, row.get<Timestamp>("updated_at"));
  return op;
}

// Absent values are written as null instead of being left out, so a reader finds the same keys in
// each record.
Json BatchOperation::to_json() const {
  Json out = Json::object();
  out["id"] = boost::uuids::to_string(id);
  out["op_kind"] = std::string(as_str(op_kind));
  out["filter"] = filter.to_json();
  out["spec"] = spec.to_json();
  out["state"] = std::string(as_str(state));
  out["submitted_by"] = optional_json(submitted_by);
  out["submitted_at"] = format_rfc3339(submitted_at);
  out["started_at"] = timestamp_json(started_at);
  out["finalized_at"] = timestamp_json(finalized_at);
  out["cursor"] = cursor ? cursor->to_json() : Json(nullptr);
  out["total_matched"] = total_matched ? Json(*total_matched) : Json(nullptr);
  out["processed"] = processed;
  out["skipped"] = skipped;
  out["errored"] = errored;
  out["last_error"] = optional_json(last_error);
  out["runner_instance"] = uuid_json(runner_instance);
  out["retention_until"] = timestamp_json(retention_until);
  out["updated_at"] = format_rfc3339(updated_at);
  return out;
}

// ---- Command-line texts ----

Result<std::optional<BatchOperationState>, std::string> parse_batch_operation_state(
    const std::optional<std::string>& text) {
  // No text means no state was asked for, which is not an error. An unknown name is.
  if (!text) return std::optional<BatchOperationState>();
  auto state = state_from_str(*text);
  if (!state) return Err{"unknown batch operation state: " + *text};
  return std::optional<BatchOperationState>(*state);
}

// The kind comes as a separate argument, so the text needs no tag: "set_priority" goes with
// `{"priority":2}`. An op_kind member in the text is skipped, not compared.
Result<BatchOperationSpec, std::string> parse_batch_operation_spec(std::string_view kind, std::string_view text) {
  auto found = std::find(kKindNames.begin(), kKindNames.end(), kind);
  if (found == kKindNames.end()) return Err{"unknown batch operation kind: " + std::string(kind)};
  QEL_TRY_ASSIGN(auto value, parse_document(text));
  // Wraps just the errors of spec_body; those of parse_document have returned above with a
  // position already attached.
  return with_position(spec_body(static_cast<BatchOperationKind>(found - kKindNames.begin()), value), text);
}

Result<BatchOperationSpec, std::string> read_batch_operation_spec(BatchOperationKind kind, const RawJson& value) {
  if (rj::kind_of(value) != Kind::Array) return spec_body(kind, value);
  // A request body may give the members as an array, in declaration order,
  // every one of them present.
  const bool set_priority = kind == BatchOperationKind::SetPriority;
  // The order gives the array positions their meaning and must match the order in which the
  // struct's members are declared.
  const std::vector<std::string> names = set_priority ? std::vector<std::string>{"priority"}
                                                      : std::vector<std::string>{"queue", "priority"};
  const auto elements = rj::array_elements(value);
  // No element may be left out, not even the optional priority, which can be given as null.
  // `["mail"]` for a move gives "invalid length 1, expected struct MoveQueueSpec with 2 elements".
  if (elements.size() != names.size()) {
    return Err{fmt::format("invalid length {}, expected struct {} with {} element{}", elements.size(),
                           set_priority ? "SetPrioritySpec" : "MoveQueueSpec", names.size(),
                           names.size() == 1 ? "" : "s")};
  }
  Json object = Json::object();
  // Rebuilds the array as an object so that spec_body applies the same type checks to both forms:
  // `["mail",2]` becomes an object with queue "mail" and priority 2.
  for (size_t i = 0; i < names.size(); ++i) object[names[i]] = embed(elements[i]);
  return spec_body(kind, RawJson::parse(dump_compact(object)).value());
}

Result<BatchOperationFilter, std::string> parse_batch_operation_filter(std::string_view text) {
  QEL_TRY_ASSIGN(auto value, parse_document(text));
  // Whether the filter has criteria is not checked here: `{}` reads successfully, and
  // selects_nothing_in_particular is true for the result.
  return with_position(BatchOperationFilter::from_json(value), text);
}

}  // namespace qel::batch_operations

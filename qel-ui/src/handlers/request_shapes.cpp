/*
 * Turns request bodies and query strings into typed values, or into a finished refusal that the
 * handler can return as it is. Bodies go mostly through ObjectReader and queries through
 * QueryReader, one field after another. The first field that does not fit ends the reading, so the
 * order of the reads decides which mistake a caller with several of them is told about. Because
 * the body readers move values out, a body can be read only once.
 */
#include "handlers/request_shapes.h"

#include <fmt/format.h>

namespace qel::ui {

namespace bo = batch_operations;

// Both {"paused_by":"ana"} and ["ana"] give "ana". The array form is checked by hand here, the
// object form by ObjectReader.
Result<std::optional<std::string>, Response> read_paused_by_payload(JsonBody& body, std::string_view shape) {
  if (body.value.is_array()) {
    if (auto refused = refuse_nul_text(body)) return Err{std::move(*refused)};
    // Exactly one element is allowed: with the shape "struct PausePayload", an empty array is
    // refused as "invalid length 0, expected struct PausePayload with 1 element".
    if (body.value.size() != 1) {
      return Err{body_refusal(body, fmt::format("invalid length {}, expected {} with 1 element", body.value.size(), shape))};
    }
    auto& value = body.value[0];
    // An array holding null counts as a pause without a name, not as a wrong type.
    if (value.is_null()) return std::optional<std::string>{};
    if (!value.is_string()) {
      return Err{body_refusal(body, fmt::format("invalid type: {}, expected a string", describe_json_value(value)))};
    }
    // get_ref yields a reference into the body, so this move takes the text out of it without a
    // copy.
    return std::optional(std::move(value.get_ref<std::string&>()));
  }
  QEL_TRY_ASSIGN(auto reader, ObjectReader::open(body, std::string(shape)));
  return reader.text("paused_by");
}

Result<BulkFilterPayload, Response> read_bulk_filter_payload(JsonBody& body) {
  QEL_TRY_ASSIGN(auto reader, ObjectReader::open(body, "struct BulkFilterPayload"));
  BulkFilterPayload p;
  QEL_TRY_ASSIGN(p.kind, reader.text("kind"));
  QEL_TRY_ASSIGN(p.queue, reader.text("queue"));
  QEL_TRY_ASSIGN(p.tag, reader.text("tag"));
  QEL_TRY_ASSIGN(p.all, reader.flag("all"));
  return p;
}

// Accepts signed 64-bit integers only and stops at the first element that is not one. Order and
// duplicates are kept, and an empty list is passed on as it is.
Result<BulkIdsPayload, Response> read_bulk_ids_payload(JsonBody& body) {
  QEL_TRY_ASSIGN(auto reader, ObjectReader::open(body, "struct BulkIdsPayload"));
  QEL_TRY_ASSIGN(auto ids, reader.required("ids"));
  if (!ids->is_array()) return Err{reader.invalid_type("ids", *ids, "a sequence")};
  BulkIdsPayload p;
  for (size_t i = 0; i < ids->size(); ++i) {
    const auto& id = (*ids)[i];
    const auto path = fmt::format("ids[{}]", i);
    // Has to come before the integer check, which unsigned numbers pass too: 9223372036854775807
    // is accepted, but 9223372036854775808 would turn negative when converted to a signed 64-bit
    // integer.
    if (id.is_number_unsigned() && id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return Err{reader.refuse(fmt::format("{}: invalid value: integer `{}`, expected i64", path, id.get<std::uint64_t>()))};
    }
    // Fractions such as 1.5 end here, as do texts and null; the path names the element, so the
    // third one is reported as ids[2].
    if (!id.is_number_integer()) return Err{reader.invalid_type(path, id, "i64")};
    p.ids.push_back(id.get<std::int64_t>());
  }
  return p;
}

// The payload's members in declaration order: its array form.
constexpr std::string_view kBatchOperationFields[] = {"op_kind", "filter", "spec", "submitted_by", "all"};

Result<BatchOperationPayload, Response> read_batch_operation_payload(JsonBody& body) {
  QEL_TRY_ASSIGN(auto reader,
                 ObjectReader::open_object_or_array(body, "struct BatchOperationPayload", kBatchOperationFields));
  BatchOperationPayload p;
  // All three required members are fetched before any is examined, so a missing spec is reported
  // ahead of an op_kind of the wrong type.
  QEL_TRY_ASSIGN(auto op_kind, reader.required("op_kind"));
  QEL_TRY_ASSIGN(auto filter, reader.required("filter"));
  QEL_TRY_ASSIGN(auto spec, reader.required("spec"));
  if (!op_kind->is_string()) {
    return Err{reader.invalid_type(reader.path("op_kind"), *op_kind, "enum BatchOperationKind")};
  }
  const auto kind = op_kind->get<std::string>();
  if (kind == "set_priority") {
    p.op_kind = bo::BatchOperationKind::SetPriority;
  } else if (kind == "move_queue") {
    p.op_kind = bo::BatchOperationKind::MoveQueue;
  } else {
    return Err{reader.refuse(fmt::format("{}: unknown variant `{}`, expected `set_priority` or `move_queue`",
                                         reader.path("op_kind"), kind))};
  }
  if (!filter->is_object()) {
    return Err{reader.invalid_type(reader.path("filter"), *filter, "struct BatchOperationFilter")};
  }
  // The filter's own parser checks its members; its message is prefixed with the filter's path so
  // that the caller sees where the mistake lies.
  auto parsed = bo::BatchOperationFilter::from_json(RawJson::from(*filter));
  if (!parsed) return Err{reader.refuse(fmt::format("{}: {}", reader.path("filter"), parsed.error()))};
  p.filter = std::move(parsed).value();
  // Taken over whole and without a type check, so a spec that does not suit the op_kind still
  // passes this reader.
  p.spec = std::move(*spec);
  QEL_TRY_ASSIGN(p.submitted_by, reader.text("submitted_by"));
  QEL_TRY_ASSIGN(p.all, reader.flag("all"));
  return p;
}

Result<ListJobsQuery, Response> read_list_jobs_query(std::optional<std::string_view> query) {
  QueryReader reader(query);
  ListJobsQuery q;
  QEL_TRY_ASSIGN(auto state, reader.text("state"));
  if (state) {
    auto parsed = job_state::from_str(*state);
    if (!parsed) {
      return Err{reader.refuse(fmt::format(
          "state: unknown variant `{}`, expected one of `scheduled`, `available`, `running`, `completed`, "
          "`retryable`, `failed`, `cancelled`, `waiting_external`",
          *state))};
    }
    q.state = *parsed;
  }
  QEL_TRY_ASSIGN(q.kind, reader.text("kind"));
  QEL_TRY_ASSIGN(q.queue, reader.text("queue"));
  QEL_TRY_ASSIGN(q.tag, reader.text("tag"));
  QEL_TRY_ASSIGN(q.before_id, reader.integer("before_id"));
  QEL_TRY_ASSIGN(q.limit, reader.integer("limit"));
  QEL_TRY_ASSIGN(auto args, reader.text("args"));
  if (args) {
    // Parsed as a request body is (nesting and numbers bounded), then held
    // to an object: containment of a bare value would match far too much.
    auto parsed = parse_json_body(*args);
    // Broken JSON, a value other than an object and text holding a NUL share one refusal. The
    // order matters, since the later tests look into the parsed value.
    if (!parsed || !parsed->value.is_object() || refuse_nul_text(*parsed)) {
      return Err{reader.refuse("args: expected a JSON object, such as {\"user_id\":42}")};
    }
    q.args = std::move(parsed->value);
  }
  QEL_TRY_ASSIGN(q.error, reader.text("error"));
  // An empty text is contained in every text, so such a search would not narrow by what the error
  // says.
  if (q.error && q.error->empty()) return Err{reader.refuse("error: expected a non-empty text")};
  // Both time bounds take the same steps, each written through a pointer into q. An absent one is
  // skipped and leaves its bound unset.
  for (auto [name, bound] : {std::pair{"since", &q.since}, std::pair{"until", &q.until}}) {
    QEL_TRY_ASSIGN(auto text, reader.text(name));
    if (!text) continue;
    auto t = parse_rfc3339(*text);
    if (!t) return Err{reader.refuse(fmt::format("{}: {}", name, t.error()))};
    *bound = *t;
  }
  return q;
}

// Each field is optional, so a request without a query string yields a query with nothing set.
Result<ListDlqQuery, Response> read_list_dlq_query(std::optional<std::string_view> query) {
  QueryReader reader(query);
  ListDlqQuery q;
  QEL_TRY_ASSIGN(q.kind, reader.text("kind"));
  QEL_TRY_ASSIGN(q.queue, reader.text("queue"));
  QEL_TRY_ASSIGN(q.tag, reader.text("tag"));
  QEL_TRY_ASSIGN(q.before_id, reader.integer("before_id"));
  QEL_TRY_ASSIGN(auto before, reader.text("before_dlq_at"));
  if (before) {
    auto t = parse_rfc3339(*before);
    if (!t) return Err{reader.refuse(fmt::format("before_dlq_at: {}", t.error()))};
    q.before_dlq_at = *t;
  }
  QEL_TRY_ASSIGN(q.limit, reader.integer("limit"));
  return q;
}

}  // namespace qel::ui

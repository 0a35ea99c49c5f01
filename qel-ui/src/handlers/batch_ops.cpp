/*
 * Lists, shows, creates, previews and cancels batch operations, turning each request into one call
 * of the batch_operations service. Creating and previewing share with_payload, which fixes the
 * order of refusals: body, read-only server, spec. Every handler ends the same way, with the
 * service's result as JSON or its error as a model failure.
 */
#include "handlers/batch_ops.h"

#include <fmt/format.h>

#include "batch_operations/service.h"
#include "handlers/answers.h"
#include "handlers/request_shapes.h"

namespace qel::ui {
namespace {

namespace bo = batch_operations;

// Only the wording of refusals; what is accepted is decided by state_from_str, so the two must be
// changed together.
constexpr std::string_view kStateNames =
    "`pending`, `scanning`, `running`, `cancelling`, `completed`, `cancelled`, `failed`";

// An absent member is passed on as absent, leaving it to the service what no state or no limit
// means.
struct ListBatchOperationsQuery {
  std::optional<bo::BatchOperationState> state;
  std::optional<std::int64_t> limit;
};

Result<ListBatchOperationsQuery, Response> read_list_query(std::optional<std::string_view> query) {
  QueryReader reader(query);
  ListBatchOperationsQuery q;
  QEL_TRY_ASSIGN(auto state, reader.text("state"));
  if (state) {
    auto parsed = bo::state_from_str(*state);
    if (!parsed) {
      // A refusal by the query reader is a 400, while the same unknown name in a PATCH body is a
      // 422 from the object reader.
      return Err{reader.refuse(fmt::format("state: unknown variant `{}`, expected one of {}", *state, kStateNames))};
    }
    q.state = *parsed;
  }
  QEL_TRY_ASSIGN(q.limit, reader.integer("limit"));
  return q;
}

Result<bo::BatchOperationState, Response> read_patch_payload(JsonBody& body) {
  QEL_TRY_ASSIGN(auto reader, ObjectReader::open(body, "struct PatchBatchOperationPayload"));
  QEL_TRY_ASSIGN(auto state, reader.required("state"));
  // required() lets null through, so null is refused here along with numbers and other types. The
  // test must come before get<std::string>(), which throws on a value that is not a string.
  if (!state->is_string()) return Err{reader.invalid_type("state", *state, "enum BatchOperationState")};
  auto parsed = bo::state_from_str(state->get<std::string>());
  if (!parsed) {
    return Err{reader.refuse(
        fmt::format("state: unknown variant `{}`, expected one of {}", state->get<std::string>(), kStateNames))};
  }
  return *parsed;
}

// The payload's spec read by its op_kind; a spec that does not fit is the
// reader's message as a Validation error.
ModelResult<bo::BatchOperationSpec> parse_batch_spec(const BatchOperationPayload& payload) {
  // The same spec can only be judged together with op_kind, which says what shape to expect; hence
  // it is read after the payload as a whole.
  auto spec = bo::read_batch_operation_spec(payload.op_kind, RawJson::from(payload.spec));
  if (!spec) return Err{ModelError::Validation{std::move(spec).error()}};
  return std::move(spec).value();
}

// Reads the body, refuses on a read-only server, reads the spec, then runs
// `work` with the payload and its spec.
template <class F>
Handler with_payload(F work) {
  // The handler outlives this call, so it keeps its own copy of `work`. The payload and spec it
  // passes are locals, valid only until `work` returns.
  return blocking([work](const AppState& state, Call& call) -> Response {
    auto payload = read_batch_operation_payload(*call.body);
    if (!payload) return std::move(payload).error();
    // Stands between the two reads: a malformed body is refused alike on every server, but a spec
    // that does not fit is reported only where writing is allowed. On a read-only server it gets
    // the 503.
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    auto spec = parse_batch_spec(*payload);
    if (!spec) return model_failure(std::move(spec).error());
    return work(state, *payload, *spec);
  });
}

}  // namespace

Handler list_batch_operations() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    auto query = read_list_query(call.request.query());
    if (!query) return std::move(query).error();
    auto rows = bo::list(*state.pool, query->state, query->limit);
    if (!rows) return model_failure(std::move(rows).error());
    // Starts as an array so that no rows give [] rather than null.
    Json body = Json::array();
    for (const auto& row : *rows) body.push_back(row.to_json());
    return json_ok(dump_compact(body));
  });
}

Handler get_batch_operation() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    auto id = path_uuid(call);
    if (!id) return std::move(id).error();
    auto op = bo::get(*state.pool, *id);
    if (!op) return model_failure(std::move(op).error());
    return json_ok(dump_compact(op->to_json()));
  });
}

Handler create_batch_operation() {
  return with_payload([](const AppState& state, const BatchOperationPayload& payload,
                         const bo::BatchOperationSpec& spec) {
    // The submitter and the `all` flag go only to submit; a preview is made from the filter and
    // spec alone.
    auto op = bo::submit(*state.pool, payload.filter, spec, payload.submitted_by, payload.all);
    if (!op) return model_failure(std::move(op).error());
    // Done only after a successful submit and before the answer, so that a client reloading on the
    // answer is not served entries cached before it.
    state.caches->invalidate_all();
    return json_ok(dump_compact(op->to_json()));
  });
}

Handler preview_batch_operation() {
  // Changes no cached data, so nothing is invalidated; going through with_payload, it is still
  // refused on a read-only server.
  return with_payload([](const AppState& state, const BatchOperationPayload& payload,
                         const bo::BatchOperationSpec& spec) {
    auto preview = bo::preview(*state.pool, payload.filter, spec);
    if (!preview) return model_failure(std::move(preview).error());
    return json_ok(dump_compact(preview->to_json()));
  });
}

Handler patch_batch_operation() {
  return blocking([](const AppState& state, Call& call) -> Response {
    // The id is checked before the body, so a request wrong in both is told about the id.
    auto id = path_uuid(call);
    if (!id) return std::move(id).error();
    auto wanted = read_patch_payload(*call.body);
    if (!wanted) return std::move(wanted).error();
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    // A known state other than cancelling passes the reader and is turned down here: "running" is
    // a validation error, while an unknown name was already refused with 422. On a read-only
    // server both known states and cancelling get the 503 above.
    if (*wanted != bo::BatchOperationState::Cancelling) {
      return model_failure(ModelError::Validation{"only state=cancelling is supported for batch operation PATCH"});
    }
    auto op = bo::cancel(*state.pool, *id);
    if (!op) return model_failure(std::move(op).error());
    return json_ok(dump_compact(op->to_json()));
  });
}

}  // namespace qel::ui

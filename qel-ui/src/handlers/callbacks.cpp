/*
 * Turns signed requests from outside systems into changes of a waiting job. The three public
 * handlers share callback_handler, which reads the body with the handler's own reader, runs
 * admit_callback and hands the id and payload to the handler's work function. That function calls
 * the admin service, and callback_outcome translates its errors. Success is answered with the
 * job's id and state. Completing or failing a job also drops the dashboard caches; a heartbeat
 * leaves them as they are.
 */
#include "handlers/callbacks.h"

#include <fmt/format.h>

#include <boost/uuid/uuid_io.hpp>
#include <cmath>

#include "admin/complete_external.h"
#include "callback_router.h"
#include "job/job_row.h"
#include "util/uuid_text.h"

namespace qel::ui {
namespace {

Response job_state_answer(const JobRow& job) {
  Json body = Json::object();
  body["id"] = job.id;
  body["state"] = std::string(job_state::debug_name(job.state));
  return json_ok(dump_compact(body));
}

// The checks every callback makes before the database: read-only, the
// signature over the id text, the id itself.
Result<db::Uuid, ApiError> admit_callback(const AppState& state, const Call& call) {
  // Read-only comes before the signature, so in that mode good and bad signatures get the same
  // answer.
  if (state.read_only) return Err{ApiError(ApiError::ReadOnly{})};
  const std::string& id_text = call.params.at(0);
  // The signature is checked over the path text as it arrived. Parsing first and printing the id
  // again could change its spelling, and the signature would no longer match.
  QEL_TRY(verify_callback_signature(call.request, id_text, state));
  auto id = util::parse_uuid(id_text, util::UuidForms::Wrapped);
  if (!id) return Err{ApiError(ModelError(ModelError::Validation{std::move(id).error()}))};
  return *id;
}

// A callback service's outcome as the endpoint tells it: one callback id
// matching several attempts is the caller's conflict.
Result<JobRow, ApiError> callback_outcome(ModelResult<JobRow> job, const db::Uuid& id) {
  if (job) return std::move(job).value();
  // Just the constraint for one attempt per callback id becomes a conflict with its own message;
  // other model errors pass through unchanged.
  auto* conflict = job.error().as<ModelError::UniqueConflict>();
  if (conflict && conflict->constraint == admin::kCallbackIdOneAttempt) {
    return Err{ApiError(ApiError::Conflict{
        fmt::format("callback id {} matches more than one attempt", boost::uuids::to_string(id))})};
  }
  return Err{ApiError(std::move(job).error())};
}

// ---- payload shapes ----

Result<std::optional<Json>, Response> read_complete_payload(JsonBody& body) {
  QEL_TRY_ASSIGN(auto reader, ObjectReader::open(body, "struct CompletePayload"));
  QEL_TRY_ASSIGN(auto payload, reader.optional("payload"));
  // A missing payload is valid: the job completes with no value.
  if (!payload) return std::optional<Json>{};
  return std::optional(std::move(*payload));
}

// `text` with every NUL character replaced by U+FFFD.
std::string without_nul(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      // One NUL byte becomes the three UTF-8 bytes of U+FFFD, so the result can outgrow the
      // reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

Result<double, Response> read_heartbeat_payload(JsonBody& body) {
  QEL_TRY_ASSIGN(auto reader, ObjectReader::open(body, "struct HeartbeatPayload"));
  QEL_TRY_ASSIGN(auto timeout, reader.get("timeout_seconds"));
  // A body without timeout_seconds asks for one hour.
  if (!timeout) return 3600.0;
  if (!timeout->is_number()) return Err{reader.invalid_type("timeout_seconds", *timeout, "f64")};
  return timeout->get<double>();
}

// The common frame of the three handlers: the body's shape first (a body
// that does not fit is the reader's refusal), then the admission checks,
// then the work.
template <class ReadPayload, class Work>
Handler callback_handler(ReadPayload read_payload, Work work) {
  return blocking([read_payload, work](const AppState& state, Call& call) -> Response {
    // The body is dereferenced unchecked, so these handlers must be routed with a body kind that
    // supplies one.
    auto payload = read_payload(*call.body);
    if (!payload) return std::move(payload).error();
    auto id = admit_callback(state, call);
    if (!id) return id.error().into_response();
    Result<JobRow, ApiError> job = work(state, *id, std::move(payload).value());
    if (!job) return job.error().into_response();
    return job_state_answer(*job);
  });
}

}  // namespace

Result<std::string, Response> read_fail_payload(JsonBody& body) {
  if (auto error = body.value.find("error"); error != body.value.end() && error->is_string()) {
    auto& text = error->get_ref<std::string&>();
    // The replacement has to happen in the body itself before ObjectReader::open, which would
    // otherwise refuse the NUL.
    if (text.find('\0') != std::string::npos) text = without_nul(text);
  }
  QEL_TRY_ASSIGN(auto reader, ObjectReader::open(body, "struct FailPayload"));
  QEL_TRY_ASSIGN(auto error, reader.required("error"));
  if (!error->is_string()) return Err{reader.invalid_type("error", *error, "a string")};
  return std::move(error->get_ref<std::string&>());
}

Result<double, ApiError> validate_heartbeat_timeout(double seconds) {
  // signbit also catches -0.0, which a test for less than zero would let through.
  if (!std::isfinite(seconds) || std::signbit(seconds)) {
    return Err{ApiError(ModelError(ModelError::Validation{"timeout_seconds must be a finite, non-negative number"}))};
  }
  // The literal is 2^64, which a double holds exactly, so the comparison involves no rounding.
  if (seconds >= 18446744073709551616.0) {
    return Err{ApiError(ModelError(ModelError::Validation{"timeout_seconds must be below 2^64 seconds"}))};
  }
  // Whole seconds and nanoseconds rounded to the nearest nanosecond, as
  // the deadline is computed from.
  const double whole = std::floor(seconds);
  // Rounding may carry into the next second: 1.9999999999 gives whole 1 and nanos 1000000000, so
  // the result is 2.0.
  const double nanos = std::round((seconds - whole) * 1e9);
  return whole + nanos / 1e9;
}

Handler complete_callback() {
  return callback_handler(
      read_complete_payload,
      [](const AppState& state, const db::Uuid& id, std::optional<Json> payload) -> Result<JobRow, ApiError> {
        auto job = callback_outcome(admin::complete_external(*state.pool, id, payload, std::nullopt), id);
        // Caches are dropped after success alone; a refused callback changed nothing they show.
        if (job) state.caches->invalidate_all();
        return job;
      });
}

Handler fail_callback() {
  return callback_handler(
      read_fail_payload, [](const AppState& state, const db::Uuid& id, std::string error) -> Result<JobRow, ApiError> {
        auto job = callback_outcome(admin::fail_external(*state.pool, id, error), id);
        if (job) state.caches->invalidate_all();
        return job;
      });
}

Handler heartbeat_callback() {
  return callback_handler(
      read_heartbeat_payload, [](const AppState& state, const db::Uuid& id, double timeout) -> Result<JobRow, ApiError> {
        // The range is checked after admission, so an unsigned request with a bad timeout is told
        // about its signature.
        QEL_TRY_ASSIGN(auto seconds, validate_heartbeat_timeout(timeout));
        return callback_outcome(admin::heartbeat_external(*state.pool, id, seconds), id);
      });
}

}  // namespace qel::ui

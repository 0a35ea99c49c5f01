/*
 * Small steps the admin handlers share, which either yield a value to go on with or a finished
 * answer for the handler to return at once.
 */
#include "handlers/answers.h"

#include <fmt/format.h>

#include "util/uuid_text.h"

namespace qel::ui {

std::optional<Response> refuse_if_read_only(const AppState& state) {
  if (state.read_only) return ApiError(ApiError::ReadOnly{}).into_response();
  return std::nullopt;
}

Result<std::int64_t, Response> path_i64(const Call& call) {
  // The route must capture at least one parameter; at() throws when there is none, rather than
  // giving a refusal.
  const auto& text = call.params.at(0);
  auto id = parse_i64(text);
  if (!id) return Err{Response::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a `i64`", text))};
  return *id;
}

Result<db::Uuid, Response> path_uuid(const Call& call) {
  auto id = util::parse_uuid(call.params.at(0), util::UuidForms::Wrapped);
  if (!id) return Err{Response::text(400, fmt::format("Invalid URL: UUID parsing failed: {}", id.error()))};
  return *id;
}

Response count_answer(std::uint64_t count) {
  Json body = Json::object();
  body["count"] = count;
  return json_ok(dump_compact(body));
}

}  // namespace qel::ui

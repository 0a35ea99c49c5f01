/*
 * Connects the dead-letter routes to the dlq functions. Handlers first read the path id, query or
 * body and answer a refusal from that step directly; those that change rows then check for
 * read-only mode before they call the database. Model errors go through model_failure. Bulk retry
 * and bulk purge are one handler, bulk_filter_action, given different functions, while bulk move
 * has a payload of its own. load_dlq_depth is separate from its handler because the metrics route
 * uses it too.
 */
#include "handlers/dlq.h"

#include <fmt/format.h>

#include <limits>

#include "dlq/actions.h"
#include "dlq/dlq.h"
#include "handlers/answers.h"
#include "handlers/figures.h"
#include "handlers/request_shapes.h"

namespace qel::ui {
namespace {

// Kind and queue narrow which failed jobs are moved. Both may be absent, and `all` is passed on
// beside them so that the model can tell a deliberate move of everything from a forgotten filter.
struct BulkMovePayload {
  std::optional<std::string> kind;
  std::optional<std::string> queue;
  // Stands when the body names no reason, so a move made without one can still be recognised by
  // this text.
  std::string reason = "ui_bulk_move";
  bool all = false;
};

Result<BulkMovePayload, Response> read_bulk_move_payload(JsonBody& body) {
  QEL_TRY_ASSIGN(auto reader, ObjectReader::open(body, "struct BulkMovePayload"));
  BulkMovePayload p;
  QEL_TRY_ASSIGN(p.kind, reader.text("kind"));
  QEL_TRY_ASSIGN(p.queue, reader.text("queue"));
  QEL_TRY_ASSIGN(auto reason, reader.get("reason"));
  if (reason) {
    if (!reason->is_string()) return Err{reader.invalid_type("reason", *reason, "a string")};
    p.reason = reason->get<std::string>();
  }
  QEL_TRY_ASSIGN(p.all, reader.flag("all"));
  return p;
}

Result<dlq::DlqRetryOverrides, Response> read_retry_payload(JsonBody& body) {
  QEL_TRY_ASSIGN(auto reader, ObjectReader::open(body, "struct RetryPayload"));
  dlq::DlqRetryOverrides o;
  QEL_TRY_ASSIGN(auto run_at, reader.text("run_at"));
  if (run_at) {
    auto t = parse_rfc3339(*run_at);
    // The parser's message gets the field name in front, because it does not know which field it
    // was reading.
    if (!t) return Err{reader.refuse(fmt::format("run_at: {}", t.error()))};
    o.run_at = *t;
  }
  QEL_TRY_ASSIGN(o.queue, reader.text("queue"));
  QEL_TRY_ASSIGN(auto priority, reader.optional("priority"));
  if (priority) {
    // A number written as 5.0 is stored as a float and refused here, although its value is whole.
    if (!priority->is_number_integer()) return Err{reader.invalid_type("priority", *priority, "i16")};
    // The range is tested in the type the parser stored. Read as signed first,
    // 18446744073709551615 would turn into -1 and pass. So 32767 and -32768 fit, and 32768 does
    // not.
    const bool fits = priority->is_number_unsigned()
                          ? priority->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT16_MAX)
                          : priority->get<std::int64_t>() >= INT16_MIN && priority->get<std::int64_t>() <= INT16_MAX;
    if (!fits) {
      return Err{reader.refuse(fmt::format("priority: invalid value: integer `{}`, expected i16", priority->dump()))};
    }
    // The narrowing loses nothing, since the range was tested just above.
    o.priority = static_cast<std::int16_t>(priority->get<std::int64_t>());
  }
  return o;
}

// Every row the body's filter selects: no cursor, no limit.
dlq::ListDlqFilter bulk_filter(const BulkFilterPayload& p) { return {p.kind, p.queue, p.tag, {}, {}, {}}; }

// A bulk action on the filter of its body: the count. The action counts
// itself, on the server's instruments.
Handler bulk_filter_action(ModelResult<std::uint64_t> (*action)(db::Pool&, const dlq::ListDlqFilter&, bool,
                                                                const Metrics&)) {
  return blocking([action](const AppState& state, Call& call) -> Response {
    // Needs a route that supplies a body, as the pointer is not tested.
    auto payload = read_bulk_filter_payload(*call.body);
    if (!payload) return std::move(payload).error();
    // A body that does not fit is reported before the read-only refusal.
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    auto count = action(*state.pool, bulk_filter(*payload), payload->all, *state.metrics);
    if (!count) return model_failure(std::move(count).error());
    return count_answer(*count);
  });
}

}  // namespace

Handler list_dlq() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    auto query = read_list_dlq_query(call.request.query());
    if (!query) return std::move(query).error();
    // Fields are given by position in the order of ListDlqFilter: the three filters, the two
    // halves of the cursor, then the limit. Reordering that struct would silently mix up fields of
    // the same type.
    dlq::ListDlqFilter filter{query->kind, query->queue, query->tag, query->before_id, query->before_dlq_at,
                              query->limit};
    auto rows = dlq::list_dlq(*state.pool, filter);
    if (!rows) return model_failure(std::move(rows).error());
    Json body = Json::array();
    for (const auto& row : *rows) {
      auto json = dlq::dlq_row_json(row);
      // One row that cannot be turned into JSON fails the whole list, so a client does not mistake
      // a partial page for a full one.
      if (!json) return model_failure(std::move(json).error());
      body.push_back(std::move(json).value());
    }
    return json_ok(dump_compact(body));
  });
}

// Does two reads, one for the total and one for the queues. The exported figures are made from the
// queue list alone; the total appears just in the body.
ModelResult<CachedRead> load_dlq_depth(db::Pool& pool) {
  QEL_TRY_ASSIGN(auto total, dlq::dlq_depth(pool, std::nullopt));
  QEL_TRY_ASSIGN(auto by_queue, dlq::dlq_depth_by_queue(pool));
  Json body = Json::object();
  body["total"] = total;
  // Set before the loop, so that an empty queue list is answered as [] and the member is still
  // there.
  body["by_queue"] = Json::array();
  for (const auto& d : by_queue) {
    Json entry = Json::object();
    entry["queue"] = d.queue;
    entry["count"] = d.count;
    body["by_queue"].push_back(std::move(entry));
  }
  return CachedRead{dump_compact(body), figures::dlq_depth(by_queue)};
}

Handler get_dlq_depth() {
  return blocking([](const AppState& state, const Call&) -> Response {
    // Reads the database on each request and uses the body alone; the metrics route wraps the same
    // loader in a cache.
    auto read = load_dlq_depth(*state.pool);
    if (!read) return model_failure(std::move(read).error());
    return json_ok(std::move(read->body));
  });
}

Handler get_dlq_entry() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    auto id = path_i64(call);
    if (!id) return std::move(id).error();
    auto row = dlq::get_dlq_entry(*state.pool, *id);
    if (!row) return model_failure(std::move(row).error());
    // Two layers are unwrapped: the outer one is a failed read, the inner one an absent row, which
    // is answered as 200 with null and not as 404.
    if (!*row) return json_ok("null");
    auto json = dlq::dlq_row_json(**row);
    if (!json) return model_failure(std::move(json).error());
    return json_ok(dump_compact(*json));
  });
}

Handler delete_dlq_entry() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    auto id = path_i64(call);
    if (!id) return std::move(id).error();
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    auto deleted = dlq::purge_dlq_entry(*state.pool, *id, *state.metrics);
    if (!deleted) return model_failure(std::move(deleted).error());
    // Shaped like the bulk answers: 1 when the entry was deleted, 0 when nothing was, which is no
    // error.
    return count_answer(*deleted ? 1 : 0);
  });
}

Handler retry_dlq_entry() {
  return blocking([](const AppState& state, Call& call) -> Response {
    auto id = path_i64(call);
    if (!id) return std::move(id).error();
    dlq::DlqRetryOverrides overrides;
    // Without a body the overrides stay at their defaults, so the retry asks for no change of run
    // time, queue or priority.
    if (call.body) {
      auto read = read_retry_payload(*call.body);
      if (!read) return std::move(read).error();
      overrides = std::move(read).value();
    }
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    auto job = dlq::retry_from_dlq(*state.pool, *id, overrides, *state.metrics);
    if (!job) return model_failure(std::move(job).error());
    // No job came back, for which the answer is null with status 200, as when reading an absent
    // entry.
    if (!*job) return json_ok("null");
    return json_ok((*job)->serialize_compact());
  });
}

// The function passed in must count its own metrics, as it is given the server's instruments.
Handler bulk_retry_dlq() { return bulk_filter_action(dlq::bulk_retry_from_dlq); }

Handler bulk_purge_dlq() { return bulk_filter_action(dlq::purge_dlq); }

Handler bulk_move_to_dlq() {
  return blocking([](const AppState& state, Call& call) -> Response {
    auto payload = read_bulk_move_payload(*call.body);
    if (!payload) return std::move(payload).error();
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    // Works on failed jobs, not on dead-letter rows, hence kind and queue in place of the
    // dead-letter filter with its tag.
    auto count = dlq::bulk_move_failed_to_dlq(*state.pool, payload->kind, payload->queue, payload->reason,
                                              payload->all, *state.metrics);
    if (!count) return model_failure(std::move(count).error());
    return count_answer(*count);
  });
}

}  // namespace qel::ui

#include "handlers/runtime.h"

#include "admin/runtime_instance.h"
#include "handlers/stats.h"
#include "storage/status_report.h"

namespace qel::ui {
namespace {

// ?history=true|false, exactly; false when absent.
Result<bool, Response> read_history_query(std::optional<std::string_view> query) {
  QueryReader reader(query);
  auto history = reader.text("history");
  if (!history) return Err{std::move(history).error()};
  const std::string text = history->value_or("false");
  if (text == "true" || text == "false") return text == "true";
  return Err{reader.refuse("history: provided string was not `true` or `false`")};
}

// The instances as read, and how many are live, stale, healthy and leading.
// Whether an instance is stale was decided when its row was read; a stale
// one counts as neither healthy nor leader whatever it reported.
ModelResult<std::string> runtime_overview_body(const std::vector<admin::RuntimeInstance>& instances) {
  std::uint64_t stale = 0, healthy = 0, leader = 0;
  for (const auto& i : instances) {
    stale += i.stale;
    healthy += !i.stale && i.healthy;
    leader += !i.stale && i.leader;
  }
  std::string body;
  JsonWriter w(body);
  w.begin_object();
  write_member(w, "total_instances", instances.size());
  write_member(w, "live_instances", instances.size() - stale);
  write_member(w, "stale_instances", stale);
  write_member(w, "healthy_instances", healthy);
  write_member(w, "leader_instances", leader);
  write_member(w, "instances", instances);
  w.end_object();
  return body;
}

ModelResult<std::string> load_runtime_overview(db::Pool& pool) {
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  QEL_TRY_ASSIGN(auto instances, admin::list_runtime_instances(conn.get()));
  return runtime_overview_body(instances);
}

ModelResult<std::string> load_storage_status(db::Pool& pool) {
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  QEL_TRY_ASSIGN(auto report, storage::status_report(conn.get()));
  return dump_compact(report.to_json());
}

// The cached report never carries a history, and no samples are kept: one
// asked for is the empty list, written after the report's last member.
std::string with_empty_history(std::string body) {
  body.pop_back();  // the closing brace of the report's object
  body += R"(,"history":[]})";
  return body;
}

}  // namespace

Handler get_runtime_overview() {
  return cached(&DashboardCaches::runtime_overview, load_runtime_overview,
                [] { return std::optional(body_read(admin::runtime_instances_read(), runtime_overview_body)); });
}

Handler get_storage_status() {
  auto from_cache = cached(&DashboardCaches::storage_status, load_storage_status);
  return [from_cache](const AppState& state, Call call, Respond respond) {
    auto history = read_history_query(call.request.query());
    if (!history) return respond(std::move(history).error());
    if (!*history) return from_cache(state, std::move(call), std::move(respond));
    from_cache(state, std::move(call), [respond = std::move(respond)](Response r) {
      if (r.status == 200) r.body = with_empty_history(std::move(r.body));
      respond(std::move(r));
    });
  };
}

}  // namespace qel::ui

#include "handlers/runtime.h"

#include "admin/runtime_summaries.h"
#include "handlers/figures.h"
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

// The cached report never carries a history, and no samples are kept: one
// asked for is the empty list, written after the report's last member.
std::string with_empty_history(std::string body) {
  body.pop_back();  // the closing brace of the report's object
  body += R"(,"history":[]})";
  return body;
}

}  // namespace

ModelResult<CachedRead> load_runtime_overview(db::Pool& pool) {
  QEL_TRY_ASSIGN(auto overview, admin::runtime_overview(pool));
  std::string body;
  JsonWriter w(body);
  overview.write_json(w);
  return CachedRead{std::move(body), figures::runtime(overview)};
}

ModelResult<CachedRead> load_storage_status(db::Pool& pool) {
  QEL_TRY_ASSIGN(auto report, storage::status_report(pool));
  return CachedRead{dump_compact(report.to_json()), figures::storage(report)};
}

Handler get_runtime_overview() {
  return cached(&DashboardCaches::runtime_overview, load_runtime_overview);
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

#include "handlers/jobs.h"

#include "admin/bulk_job_actions.h"
#include "admin/job_actions.h"
#include "admin/job_json.h"
#include "admin/job_reads.h"
#include "handlers/answers.h"
#include "handlers/request_shapes.h"
#include "util/log.h"

namespace qel::ui {
namespace {

// The views as the answer, written in one pass.
Response views_answer(const std::vector<admin::JobDetail>& views) {
  std::string body;
  admin::append_job_details_json(body, views);
  return json_ok(std::move(body));
}

Response view_answer(const admin::JobDetail& view) {
  std::string body;
  admin::append_job_detail_json(body, view);
  return json_ok(std::move(body));
}

// The views of the jobs a committed change returned. The change stands
// whatever happens here, so a failed descriptor read must not turn it into
// a failure: it is logged, and the jobs are answered without descriptors.
std::vector<admin::JobDetail> views_after_change(db::Pool& pool, const std::vector<JobRow>& rows) {
  auto views = [&]() -> ModelResult<std::vector<admin::JobDetail>> {
    QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
    return admin::job_views(*conn, rows);
  }();
  if (views) return std::move(views).value();
  log::target("qel_ui::error")->error("job views after a committed change error={}", views.error().message());
  std::vector<admin::JobDetail> bare;
  for (const auto& row : rows) bare.push_back(admin::JobDetail::build(row, {}, {}, std::nullopt));
  return bare;
}

// A single retry or cancel: the changed job's view.
Handler single_action(ModelResult<JobRow> (*action)(db::Pool&, std::int64_t)) {
  return blocking([action](const AppState& state, const Call& call) -> Response {
    auto id = path_i64(call);
    if (!id) return std::move(id).error();
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    auto job = action(*state.pool, *id);
    if (!job) return model_failure(std::move(job).error());
    state.caches->invalidate_all();
    return view_answer(views_after_change(*state.pool, {*job}).front());
  });
}

// A bulk retry or cancel of the body's ids: the views of the jobs changed.
Handler bulk_action(ModelResult<std::vector<JobRow>> (*action)(db::Pool&, const std::vector<std::int64_t>&)) {
  return blocking([action](const AppState& state, Call& call) -> Response {
    auto payload = read_bulk_ids_payload(*call.body);
    if (!payload) return std::move(payload).error();
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    auto jobs = action(*state.pool, payload->ids);
    if (!jobs) return model_failure(std::move(jobs).error());
    if (!jobs->empty()) state.caches->invalidate_all();
    return views_answer(views_after_change(*state.pool, *jobs));
  });
}

}  // namespace

Handler list_jobs() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    auto query = read_list_jobs_query(call.request.query());
    if (!query) return std::move(query).error();
    admin::ListJobsFilter filter{query->before_id, query->limit, query->kind, query->queue, query->tag, query->state};
    auto views = admin::list_job_views(*state.pool, filter);
    if (!views) return model_failure(std::move(views).error());
    return views_answer(*views);
  });
}

Handler get_job() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    auto id = path_i64(call);
    if (!id) return std::move(id).error();
    auto view = admin::job_view(*state.pool, *id);
    if (!view) return model_failure(std::move(view).error());
    return view_answer(*view);
  });
}

Handler retry_job() { return single_action(admin::retry_job); }
Handler cancel_job() { return single_action(admin::cancel_job); }
Handler bulk_retry_jobs() { return bulk_action(admin::bulk_retry_jobs); }
Handler bulk_cancel_jobs() { return bulk_action(admin::bulk_cancel_jobs); }

}  // namespace qel::ui

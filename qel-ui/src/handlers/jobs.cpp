/*
 * Serves job lists, single jobs, and retry and cancel in single and bulk form. The reads choose
 * between a plain list and a search, and answers are written by the two view helpers. The four
 * actions are admin functions passed to single_action or bulk_action, which handle input,
 * read-only mode, errors and cache invalidation alike for retry and cancel. A new action of either
 * form needs just a function with the matching signature.
 */
#include "handlers/jobs.h"

#include "admin/bulk_job_actions.h"
#include "admin/job_actions.h"
#include "admin/job_json.h"
#include "admin/job_reads.h"
#include "handlers/answers.h"
#include "handlers/request_shapes.h"

namespace qel::ui {
namespace {

// The views as the answer, written in one pass.
Response views_answer(const std::vector<admin::JobDetail>& views) {
  // The JSON is appended straight to the body text, without building a tree of values first.
  std::string body;
  admin::append_job_details_json(body, views);
  return json_ok(std::move(body));
}

Response view_answer(const admin::JobDetail& view) {
  std::string body;
  admin::append_job_detail_json(body, view);
  return json_ok(std::move(body));
}

// A single retry or cancel: the changed job's view.
Handler single_action(ModelResult<admin::JobDetail> (*action)(db::Pool&, std::int64_t)) {
  return blocking([action](const AppState& state, const Call& call) -> Response {
    auto id = path_i64(call);
    if (!id) return std::move(id).error();
    // Comes after the id check, so a bad id is reported as such even on a read-only server.
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    auto view = action(*state.pool, *id);
    if (!view) return model_failure(std::move(view).error());
    // Reached on success alone. The caches are dropped before the answer is built, so a client
    // that reloads the dashboard on receiving it is not shown counts cached before the change.
    state.caches->invalidate_all();
    return view_answer(*view);
  });
}

// A bulk retry or cancel of the body's ids: the views of the jobs changed.
Handler bulk_action(ModelResult<std::vector<admin::JobDetail>> (*action)(db::Pool&, const std::vector<std::int64_t>&)) {
  return blocking([action](const AppState& state, Call& call) -> Response {
    // Relies on the route to supply a body, because the pointer is not tested.
    auto payload = read_bulk_ids_payload(*call.body);
    if (!payload) return std::move(payload).error();
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    auto views = action(*state.pool, payload->ids);
    if (!views) return model_failure(std::move(views).error());
    // An empty result means that no job changed, so the cached answers still hold and are kept.
    if (!views->empty()) state.caches->invalidate_all();
    return views_answer(*views);
  });
}

}  // namespace

Handler list_jobs() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    auto query = read_list_jobs_query(call.request.query());
    if (!query) return std::move(query).error();
    // The text fields are moved out of the query, which must not be read for them after this
    // point.
    const admin::ListJobsFilter filter{.before_id = query->before_id,
                                       .limit = query->limit,
                                       .kind = std::move(query->kind),
                                       .queue = std::move(query->queue),
                                       .tag = std::move(query->tag),
                                       .state = query->state,
                                       .args = std::move(query->args),
                                       .error = std::move(query->error),
                                       .since = query->since,
                                       .until = query->until};
    // The filter itself decides whether it needs a search. Without one the plain list is enough
    // and no resume header can occur.
    if (!filter.searches()) {
      auto views = admin::list_job_views(*state.pool, filter);
      if (!views) return model_failure(std::move(views).error());
      return views_answer(*views);
    }
    // The answer stays a list; where the search's window ran out travels
    // beside it, for the next request's before_id.
    auto page = admin::search_job_views(*state.pool, filter);
    if (!page) return model_failure(std::move(page).error());
    auto answer = views_answer(page->jobs);
    // Set just when the search stopped at its window. A page can then be short, or even empty,
    // while older matches remain, so a client should follow this header and not judge by the
    // page's length.
    if (page->resume_before_id) answer.set_header("Qel-Search-Resume-Before-Id", std::to_string(*page->resume_before_id));
    return answer;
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

Handler retry_job() { return single_action(admin::retry_job_view); }
Handler cancel_job() { return single_action(admin::cancel_job_view); }
Handler bulk_retry_jobs() { return bulk_action(admin::bulk_retry_job_views); }
Handler bulk_cancel_jobs() { return bulk_action(admin::bulk_cancel_job_views); }

}  // namespace qel::ui

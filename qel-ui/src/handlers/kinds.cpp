/*
 * Answers the list of job kinds by reading the overviews on each request and collecting their JSON
 * into one array, empty when there are none.
 */
#include "handlers/kinds.h"

#include "admin/queues.h"
#include "handlers/answers.h"

namespace qel::ui {

Handler list_kinds() {
  return blocking([](const AppState& state, const Call&) -> Response {
    auto kinds = admin::job_kind_overviews(*state.pool);
    if (!kinds) return model_failure(std::move(kinds).error());
    Json body = Json::array();
    for (const auto& k : *kinds) body.push_back(k.to_json());
    return json_ok(dump_compact(body));
  });
}

}  // namespace qel::ui

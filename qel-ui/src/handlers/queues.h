// Queues: the overview of every queue (served from its cache), one queue's
// overview, and the operator's pause, resume and drain of a queue by name.
#pragma once

#include "router.h"

namespace qel::ui {

Handler list_queues();
// The body of GET /api/queues and its figures.
ModelResult<CachedRead> load_queue_overviews(db::Pool& pool);
Handler get_queue();
Handler pause_queue();
Handler resume_queue();
Handler drain_queue();

}  // namespace qel::ui

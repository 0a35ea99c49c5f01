// The dead-letter queue: its rows page by page, one row, the depth, and the
// actions that retry, purge or move rows in. The queue exists only in queue
// storage, so every route answers 400 while the canonical engine is active.
// The actions record the dead-letter counters after they succeed and leave
// the dashboard caches alone: nothing they change is shown there.
#pragma once

#include "router.h"

namespace qel::ui {

Handler list_dlq();
Handler get_dlq_depth();
// The body of GET /api/dlq/depth (the total and the depth of each queue)
// and its figures.
ModelResult<CachedRead> load_dlq_depth(db::Pool& pool);
Handler get_dlq_entry();
Handler delete_dlq_entry();
Handler retry_dlq_entry();
Handler bulk_retry_dlq();
Handler bulk_purge_dlq();
Handler bulk_move_to_dlq();

}  // namespace qel::ui

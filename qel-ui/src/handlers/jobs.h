// Jobs: the list with its filters and keyset paging, one job with its
// descriptors and dead-letter facts, and retry and cancel of one job or of
// a list of ids. Every job is answered as its job view.
#pragma once

#include <vector>

#include "admin/descriptors.h"
#include "router.h"

namespace qel::ui {

Handler list_jobs();
Handler get_job();
Handler retry_job();
Handler cancel_job();
Handler bulk_retry_jobs();
Handler bulk_cancel_jobs();

}  // namespace qel::ui

// Batch operations: list, read, preview, submit and the request to cancel.
// The runner outside this program carries operations out; a submission
// invalidates the dashboard caches, a preview or a cancel request does not.
#pragma once

#include "router.h"

namespace qel::ui {

Handler list_batch_operations();
Handler get_batch_operation();
Handler create_batch_operation();
Handler preview_batch_operation();
Handler patch_batch_operation();

}  // namespace qel::ui

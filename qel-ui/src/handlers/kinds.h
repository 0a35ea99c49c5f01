// Job kinds: every kind known anywhere (jobs, descriptors, worker reports)
// with its descriptor and its job, queue and recent-completion counts.
#pragma once

#include "router.h"

namespace qel::ui {

Handler list_kinds();

}  // namespace qel::ui

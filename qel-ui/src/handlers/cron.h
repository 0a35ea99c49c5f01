// Cron schedules: the list with each schedule's next fire time, and the
// pause, resume and trigger actions on one schedule by name.
#pragma once

#include "router.h"

namespace qel::ui {

Handler list_cron_jobs();
Handler pause_cron_job();
Handler resume_cron_job();
Handler trigger_cron_job();

}  // namespace qel::ui

-- Final form of the compatibility layer; every version that touches it
-- re-runs this text, so an upgrade from any version converges. Nothing here
-- names substrate tables outside dynamic SQL: before the default substrate
-- is installed they do not exist.
\ir ../canonical/notify.sql
\ir ../admin/dirty_key_functions.sql
\ir payload_functions.sql
\ir jobs_compat.sql
\ir jobs_view.sql
\ir insert_job_compat.sql
\ir delete_job_compat.sql
\ir write_jobs_view.sql

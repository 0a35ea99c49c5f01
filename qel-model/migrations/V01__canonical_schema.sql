-- canonical schema, admin caches, worker, cron and batch tables
\ir include/canonical/schema_version.sql
\ir include/canonical/job_state.sql
\ir include/canonical/job_tables.sql
\ir include/canonical/unique_claims.sql
\ir include/canonical/notify.sql
\ir include/canonical/write_jobs_view.sql
\ir include/canonical/jobs_view.sql
\ir include/canonical/queue_meta.sql
\ir include/canonical/backoff_duration.sql
\ir include/cron/cron_jobs.sql

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (1, 'Canonical schema with UI indexes')
ON CONFLICT (version) DO NOTHING;

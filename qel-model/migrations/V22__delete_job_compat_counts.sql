-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer
\ir include/transition/all.sql
\ir include/compat/all.sql

INSERT INTO qel.schema_version (version, description)
VALUES (22, 'delete_job_compat decrements queue_terminal_live_counts for done_entries deletes (#290)')
ON CONFLICT (version) DO NOTHING;

-- canonical schema, admin caches, worker, cron and batch tables
\ir include/cron/pause.sql

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (26, 'Add paused_at + paused_by to cron_jobs for per-schedule pause')
ON CONFLICT (version) DO NOTHING;

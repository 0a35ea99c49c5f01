-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer
\ir include/transition/all.sql
\ir include/compat/all.sql

INSERT INTO qel.schema_version (version, description)
VALUES (18, 'Thread ordering_key through insert_job_compat for queue-storage producers')
ON CONFLICT (version) DO NOTHING;

-- canonical schema, admin caches, worker, cron and batch tables
\ir include/batch/batch_operations.sql

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (29, 'Add durable batch operations control table')
ON CONFLICT (version) DO NOTHING;

-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer
\ir include/transition/all.sql
\ir include/compat/all.sql

INSERT INTO qel.schema_version (version, description)
VALUES (13, 'Storage auto-finalize and queue-storage count maintenance')
ON CONFLICT (version) DO NOTHING;

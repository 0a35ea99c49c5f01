-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer
\ir include/transition/all.sql
\ir include/compat/all.sql

INSERT INTO qel.schema_version (version, description)
VALUES (12, 'Queue storage compatibility layer and active backend selection')
ON CONFLICT (version) DO NOTHING;

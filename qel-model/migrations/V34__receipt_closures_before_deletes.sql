-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer
\ir include/transition/all.sql
\ir include/compat/all.sql

INSERT INTO qel.schema_version (version, description)
VALUES (34, 'Materialize receipt closures before terminal compatibility deletes')
ON CONFLICT (version) DO NOTHING;

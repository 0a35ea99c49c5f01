-- canonical schema, admin caches, worker, cron and batch tables
\ir include/admin/cache_base.sql
\ir include/admin/statement_functions.sql
\ir include/admin/statement_triggers.sql

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (5, 'Statement-level admin metadata triggers')
ON CONFLICT (version) DO NOTHING;

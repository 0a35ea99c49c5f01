-- canonical schema, admin caches, worker, cron and batch tables
\ir include/admin/cache_base.sql
\ir include/admin/row_triggers.sql

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (4, 'Admin metadata cache tables')
ON CONFLICT (version) DO NOTHING;

-- canonical schema, admin caches, worker, cron and batch tables
\ir include/runtime/storage_capability.sql

-- queue-storage substrate

-- storage transition and compatibility layer
\ir include/transition/all.sql
\ir include/compat/all.sql

INSERT INTO qel.schema_version (version, description)
VALUES (10, 'Storage transition metadata and canonical compat routing')
ON CONFLICT (version) DO NOTHING;

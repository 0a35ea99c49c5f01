-- canonical schema, admin caches, worker, cron and batch tables
\ir include/runtime/runtime_instances.sql

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (2, 'Runtime observability snapshots')
ON CONFLICT (version) DO NOTHING;

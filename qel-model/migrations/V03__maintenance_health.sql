-- canonical schema, admin caches, worker, cron and batch tables
\ir include/runtime/runtime_instances.sql
\ir include/runtime/maintenance_alive.sql

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (3, 'Maintenance loop health in runtime snapshots')
ON CONFLICT (version) DO NOTHING;

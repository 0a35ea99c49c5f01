-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate
\ir include/substrate/functions.sql
\ir include/substrate/installer.sql
\ir include/substrate/default_substrate.sql

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (23, 'Install default qel queue-storage substrate via qel.install_queue_storage_substrate() helper (#308)')
ON CONFLICT (version) DO NOTHING;

-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate
\ir include/substrate/refresh_substrates.sql

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (39, 'Refresh claim_ready_runtime to cache-free ready-segment routing')
ON CONFLICT (version) DO NOTHING;

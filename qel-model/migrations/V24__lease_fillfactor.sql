-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate
\ir include/substrate/functions.sql
\ir include/substrate/receipt_plane_fillfactor_all.sql

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (24, 'Lower fillfactor to 50 on leases and lease_claims partitions (#169)')
ON CONFLICT (version) DO NOTHING;

-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate
\ir include/substrate/drop_lease_state_hb_indexes.sql

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (25, 'Drop idx_<schema>_leases_<slot>_state_hb on all QEL substrates (#169 B1)')
ON CONFLICT (version) DO NOTHING;

-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate
\ir include/substrate/lane_shard_indexes.sql

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (21, 'Shard-aware lane indexes on ready_entries/done_entries/leases')
ON CONFLICT (version) DO NOTHING;

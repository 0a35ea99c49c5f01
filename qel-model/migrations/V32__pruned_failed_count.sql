-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate
\ir include/substrate/rollup_pruned_failed_count.sql

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (32, 'Add pruned_failed_count to queue_terminal_rollups for the failed terminal retention floor')
ON CONFLICT (version) DO NOTHING;

-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate
\ir include/substrate/failed_done_entry_indexes.sql

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (31, 'Backfill failed done-entry metric indexes for queue storage')
ON CONFLICT (version) DO NOTHING;

-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate
\ir include/substrate/refresh_substrates_keep_trust.sql

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (33, 'Add per-slot receipt-rescue cursors for queue storage (#169)')
ON CONFLICT (version) DO NOTHING;

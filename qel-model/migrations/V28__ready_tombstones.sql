-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (28, 'Add ready_tombstones ledger and compatibility filters (#295)')
ON CONFLICT (version) DO NOTHING;

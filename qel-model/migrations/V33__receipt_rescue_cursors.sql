-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (33, 'Add per-slot receipt-rescue cursors for queue storage (#169)')
ON CONFLICT (version) DO NOTHING;

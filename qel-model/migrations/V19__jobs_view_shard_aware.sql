-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (19, 'Make queue-storage jobs compatibility view shard-aware')
ON CONFLICT (version) DO NOTHING;

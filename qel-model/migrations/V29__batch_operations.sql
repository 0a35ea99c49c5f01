-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (29, 'Add durable batch operations control table')
ON CONFLICT (version) DO NOTHING;

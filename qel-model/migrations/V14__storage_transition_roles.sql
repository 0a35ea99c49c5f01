-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, applied_at, description)
VALUES (14, now(), 'Storage transition role tracking and tightened mixed-transition gate')
ON CONFLICT (version) DO NOTHING;

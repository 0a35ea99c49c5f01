-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (10, 'Storage transition metadata and canonical compat routing')
ON CONFLICT (version) DO NOTHING;

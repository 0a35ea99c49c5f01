-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (9, 'Queue and job-kind descriptor catalogs')
ON CONFLICT (version) DO NOTHING;

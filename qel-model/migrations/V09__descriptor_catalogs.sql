-- canonical schema, admin caches, worker, cron and batch tables
\ir include/runtime/descriptors.sql

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (9, 'Queue and job-kind descriptor catalogs')
ON CONFLICT (version) DO NOTHING;

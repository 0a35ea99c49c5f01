-- canonical schema, admin caches, worker, cron and batch tables
\ir include/cron/missed_fire_policy.sql

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (15, 'Cron missed-fire policy')
ON CONFLICT (version) DO NOTHING;

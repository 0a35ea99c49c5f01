-- canonical schema, admin caches, worker, cron and batch tables
\ir include/canonical/backoff_duration.sql

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (7, 'Backoff interval creation avoids scientific-notation parse failures')
ON CONFLICT (version) DO NOTHING;

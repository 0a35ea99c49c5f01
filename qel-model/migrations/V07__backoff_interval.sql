-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (7, 'Backoff interval creation avoids scientific-notation parse failures')
ON CONFLICT (version) DO NOTHING;

-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (27, 'Move lane cursors to sequences and stripe terminal counters (#295/#290)')
ON CONFLICT (version) DO NOTHING;

-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate
\ir include/substrate/refresh_substrates_recount.sql

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (27, 'Move lane cursors to sequences and stripe terminal counters (#295/#290)')
ON CONFLICT (version) DO NOTHING;

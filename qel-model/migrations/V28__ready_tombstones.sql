-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate
\ir include/substrate/refresh_substrates_recount.sql

-- storage transition and compatibility layer
\ir include/transition/all.sql
\ir include/compat/all.sql

INSERT INTO qel.schema_version (version, description)
VALUES (28, 'Add ready_tombstones ledger and compatibility filters (#295)')
ON CONFLICT (version) DO NOTHING;

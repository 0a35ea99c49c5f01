-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate
\ir include/substrate/refresh_substrates_strict_trust.sql

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (30, 'Add terminal-count delta ledger and async rollup')
ON CONFLICT (version) DO NOTHING;

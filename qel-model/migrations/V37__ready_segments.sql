-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate
\ir include/substrate/refresh_substrates.sql

-- storage transition and compatibility layer
\ir include/transition/all.sql
\ir include/compat/all.sql

INSERT INTO qel.schema_version (version, description)
VALUES (37, 'Add ready_segments and ready_claim_attempt_batches range ledgers for queue storage')
ON CONFLICT (version) DO NOTHING;

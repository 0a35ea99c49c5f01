-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate
\ir include/substrate/reinstall_default_substrate.sql

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (38, 'Add compact receipt claim batch ledger for queue storage')
ON CONFLICT (version) DO NOTHING;

-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (30, 'Add terminal-count delta ledger and async rollup')
ON CONFLICT (version) DO NOTHING;

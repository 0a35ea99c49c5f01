-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (37, 'Add ready_segments and ready_claim_attempt_batches range ledgers for queue storage')
ON CONFLICT (version) DO NOTHING;

-- canonical schema, admin caches, worker, cron and batch tables
\ir include/canonical/queue_meta_enqueue_shards.sql

-- queue-storage substrate
\ir include/substrate/shard_lane_tables.sql

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (17, 'Shard queue_enqueue_heads/queue_claim_heads/ready_entries by enqueue_shard')
ON CONFLICT (version) DO NOTHING;

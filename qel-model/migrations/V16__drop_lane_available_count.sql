-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate
\ir include/substrate/drop_lane_available_count.sql

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (16, 'Drop redundant queue_lanes.available_count cache; reader derives from heads')
ON CONFLICT (version) DO NOTHING;

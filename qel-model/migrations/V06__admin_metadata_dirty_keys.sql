-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (6, 'Dirty-key statement triggers for deadlock-free admin metadata')
ON CONFLICT (version) DO NOTHING;

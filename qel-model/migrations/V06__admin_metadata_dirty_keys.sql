-- canonical schema, admin caches, worker, cron and batch tables
\ir include/admin/dirty_tables.sql
\ir include/canonical/queue_state_indexes.sql
\ir include/admin/dirty_key_functions.sql
\ir include/admin/recompute.sql
\ir include/admin/dirty_key_triggers.sql

-- queue-storage substrate

-- storage transition and compatibility layer

INSERT INTO qel.schema_version (version, description)
VALUES (6, 'Dirty-key statement triggers for deadlock-free admin metadata')
ON CONFLICT (version) DO NOTHING;

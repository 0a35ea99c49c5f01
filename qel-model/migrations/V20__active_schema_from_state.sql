-- canonical schema, admin caches, worker, cron and batch tables

-- queue-storage substrate

-- storage transition and compatibility layer
\ir include/transition/all.sql
\ir include/transition/restore_backend_marker.sql
\ir include/compat/all.sql

INSERT INTO qel.schema_version (version, description)
VALUES (20, 'Derive active queue-storage schema from transition state')
ON CONFLICT (version) DO NOTHING;

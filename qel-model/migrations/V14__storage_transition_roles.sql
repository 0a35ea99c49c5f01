-- canonical schema, admin caches, worker, cron and batch tables
\ir include/runtime/transition_role.sql

-- queue-storage substrate

-- storage transition and compatibility layer
\ir include/transition/all.sql
\ir include/compat/all.sql

INSERT INTO qel.schema_version (version, applied_at, description)
VALUES (14, now(), 'Storage transition role tracking and tightened mixed-transition gate')
ON CONFLICT (version) DO NOTHING;

-- storage transition and compatibility layer
\ir include/transition/all.sql

INSERT INTO qel.schema_version (version, description)
VALUES (41, 'Transition steps lock the jobs view before routing and wait a bounded time')
ON CONFLICT (version) DO NOTHING;

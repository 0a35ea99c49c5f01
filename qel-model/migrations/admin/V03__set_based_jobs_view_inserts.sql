-- Canonical inserts through qel.jobs are kept per row and written per
-- statement, so that a producer's batch costs about what a set-based insert
-- into the job tables does. The definitions are the compatibility layer's
-- own, which fresh databases already get from the shared catalogue; this
-- brings them to databases whose shared catalogue ran before they changed.
\ir ../include/compat/write_jobs_view.sql

INSERT INTO qel_admin.schema_version (version, description) VALUES (3, 'Set-based canonical inserts through qel.jobs');

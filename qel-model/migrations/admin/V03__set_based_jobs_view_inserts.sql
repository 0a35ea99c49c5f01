-- Canonical inserts through qel.jobs are kept per row and written per
-- statement, so that a producer's batch costs about what a set-based insert
-- into the job tables does. The definitions are the compatibility layer's
-- own, which fresh databases already get from the shared catalogue; this
-- brings them to databases whose shared catalogue ran before they changed.
--
-- A database whose shared objects a newer program created (a shared version
-- past ours) keeps that program's definitions: replacing them could undo what
-- its workers rely on, and the old definitions are correct, only slower.
DO $guard$
BEGIN
  IF (SELECT max(version) FROM qel.schema_version) <= 40 THEN
    EXECUTE $definitions$
\ir ../include/compat/write_jobs_view.sql
$definitions$;
  END IF;
END
$guard$;

INSERT INTO qel_admin.schema_version (version, description) VALUES (3, 'Set-based canonical inserts through qel.jobs');

-- Job ids stay unique across the two engines: the substrate's id sequence
-- starts past every canonical id when a transition is prepared and again
-- when it is entered, and never goes back.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(6);
\ir fixtures/runtimes.sql

-- Canonical jobs 1..5, one of them scheduled, and one written with an id
-- of its own above the sequence.
INSERT INTO qel.jobs (kind, queue) SELECT 'mail', 'outbox' FROM generate_series(1, 4);
INSERT INTO qel.jobs (kind, queue, state, run_at) VALUES ('mail', 'outbox', 'scheduled', now() + interval '1 hour');
INSERT INTO qel.jobs_hot (id, kind) VALUES (40, 'pinned');
SELECT is((SELECT max(id) FROM qel.jobs), 40::bigint, 'canonical ids reach 40');

SELECT * FROM qel.storage_prepare('queue_storage', '{"schema": "qel"}') \g /dev/null
SELECT is((SELECT last_value FROM qel.job_id_seq), 40::bigint, 'prepare moves the substrate ids past the canonical ones');

-- Ids already given out by the substrate are kept by a repeated prepare.
SELECT setval('qel.job_id_seq', 100) \g /dev/null
SELECT * FROM qel.storage_prepare('queue_storage', '{"schema": "qel"}') \g /dev/null
SELECT is((SELECT last_value FROM qel.job_id_seq), 100::bigint, 'a repeated prepare never moves the ids back');

-- Canonical jobs written after the prepare are passed again on entering.
SELECT setval('qel.job_id_seq', 41) \g /dev/null
INSERT INTO qel.jobs (kind, queue) SELECT 'late', 'outbox' FROM generate_series(1, 3);
CREATE TEMP TABLE canonical_max ON COMMIT DROP AS SELECT max(id) AS id FROM qel.jobs_hot;
SELECT pg_temp.add_runtime('queue_storage', 'queue_storage_target') \g /dev/null
SELECT * FROM qel.storage_enter_mixed_transition() \g /dev/null

CREATE TEMP TABLE via_view ON COMMIT DROP AS
    WITH ins AS (INSERT INTO qel.jobs (kind, queue) VALUES ('mail', 'outbox') RETURNING id) SELECT id FROM ins;
SELECT ok((SELECT id FROM via_view) > (SELECT id FROM canonical_max),
          'a job enqueued into queue storage gets an id past every canonical job');
SELECT is((SELECT count(*) FROM qel.ready_entries WHERE job_id IN (SELECT id FROM qel.jobs_hot)), 0::bigint,
          'no substrate job shares an id with a canonical job');

-- A substrate that does not exist yet is left alone.
SELECT lives_ok($$SELECT qel.storage_job_ids_after_canonical('nowhere')$$, 'a missing substrate is skipped');

SELECT * FROM finish();
ROLLBACK;

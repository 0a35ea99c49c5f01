-- The view reads the routed substrate directly: it shows exactly the rows of
-- qel.jobs_compat() for every kind of trace a job can leave, whether read
-- whole, by id or newest first; it follows routing from one substrate to
-- another and back; and a view left reading another substrate than routing
-- names still shows the right rows.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(21);
\ir ../fixtures/worker.sql
\ir fixtures/queue_storage.sql

SELECT is(qel.jobs_view_substrate(), NULL, 'in the canonical engine the view reads no substrate');
SELECT pg_temp.enter_queue_storage() \g /dev/null
SELECT is(qel.jobs_view_substrate(), 'qel', 'entering queue storage makes the view read the substrate directly');

-- pg_temp.same_as_compat(): the view equals the function, whole, by id and
-- newest first.
CREATE FUNCTION pg_temp.compat_rows()
RETURNS SETOF qel.jobs LANGUAGE sql AS $$
    SELECT id, kind, queue, args, state, priority, attempt, max_attempts, run_at, heartbeat_at, deadline_at,
           attempted_at, finalized_at, created_at, errors, metadata, tags, unique_key, unique_states::bit(8),
           callback_id, callback_timeout_at, callback_filter, callback_on_complete, callback_on_fail,
           callback_transform, run_lease, progress
    FROM qel.jobs_compat()
$$;

-- Traces of every kind, in three lanes of one queue and a second queue.
-- Waiting jobs, one of them tombstoned, some written through the view.
SELECT qel_test.enqueue('qel', 'mix', 'wait', jsonb_build_object('n', g), p_count => 3) FROM generate_series(1, 2) AS g;
INSERT INTO qel.jobs (kind, queue, args, metadata, tags, unique_key, unique_states)
VALUES ('viewed', 'mix', '{"v": 1}', '{"m": 1}', ARRAY['a'], '\x01', B'11110000'),
       ('viewed', 'other', '{"v": 2}', '{}', '{}', NULL, NULL);
SELECT qel_test.tombstone('qel', (SELECT min(job_id) FROM qel.ready_entries WHERE queue = 'mix'));
-- Compact claims, one lane's cursor moved, another's not; one completed the
-- compact way, one deleted after its completion.
SELECT qel_test.enqueue('qel', 'mix', 'batch', '{}', p_priority => 1::smallint, p_count => 4);
CREATE TEMP TABLE batch_claim AS SELECT * FROM qel_test.claim('qel', 'mix', 3, p_advance => FALSE);
SELECT pg_temp.complete_compact((SELECT min(job_id) FROM batch_claim)) \g /dev/null
SELECT pg_temp.complete_compact((SELECT max(job_id) FROM batch_claim)) \g /dev/null
SELECT qel.delete_job_compat((SELECT max(job_id) FROM batch_claim)) \g /dev/null
-- Claims with a deadline (row receipts): one open, one materialised into a
-- waiting lease with attempt state, one finished, one cancelled.
SELECT qel_test.enqueue('qel', 'timed', 'row', jsonb_build_object('n', g), p_count => 1) FROM generate_series(1, 4) AS g;
CREATE TEMP TABLE row_claim AS SELECT * FROM qel_test.claim('qel', 'timed', 10, 30);
SELECT pg_temp.materialize((SELECT job_id FROM row_claim WHERE lane_seq = 2), 'waiting_external',
                           '{"pct": 40}', '{"done": true}') \g /dev/null
SELECT pg_temp.finish((SELECT job_id FROM row_claim WHERE lane_seq = 3), 'failed') \g /dev/null
INSERT INTO qel.lease_claim_closures (claim_slot, job_id, run_lease, outcome)
SELECT claim_slot, job_id, run_lease, 'cancelled' FROM row_claim WHERE lane_seq = 4;
-- The failed job is retried: a ready row of its next run lease.
INSERT INTO qel.ready_entries (ready_slot, ready_generation, job_id, kind, queue, args, priority, attempt,
                               run_lease, lane_seq, enqueue_shard, run_at, payload)
SELECT 0, 0, job_id, 'row', 'timed', args, 2, 1, 1, 100, 0, clock_timestamp(),
       '{"errors": [{"error": "first"}], "progress": {"pct": 10}}'
FROM row_claim WHERE lane_seq = 3;
-- Deferred and dead-letter rows, and a terminal row without a ready row.
SELECT qel.insert_job_compat('later', 'mix', '{}', 'scheduled', 3::smallint, 5::smallint,
                             now() + interval '1 day') \g /dev/null
INSERT INTO qel.dlq_entries (job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts,
                             dlq_reason, original_run_lease, payload)
VALUES (nextval('qel.job_id_seq'), 'dead', 'mix', '{"d": 1}', 'failed', 2, 3, 3, 3, 'max attempts', 3,
        '{"errors": [{"error": "boom"}], "tags": ["t"], "metadata": null}');
INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, args, state, priority,
                              attempt, run_lease, max_attempts, lane_seq, run_at, created_at, finalized_at,
                              unique_states, payload)
VALUES (0, 0, nextval('qel.job_id_seq'), 'gone', 'mix', '{"g": 1}', 'cancelled', 2, 0, 0, 7, -1,
        now(), now(), now(), '0101', '{"progress": null}');
-- A lane of another ring slot and generation.
UPDATE qel.queue_ring_state SET current_slot = 5, generation = 3 WHERE singleton;
SELECT qel_test.enqueue('qel', 'mix', 'ring', '{}', p_count => 2, p_shard => 1::smallint);
SELECT qel_test.claim('qel', 'mix', 1) \g /dev/null

SELECT cmp_ok((SELECT count(*) FROM qel.jobs), '>=', 15::bigint, 'the traces make a good number of jobs');
SELECT results_eq($$SELECT * FROM qel.jobs ORDER BY id$$, $$SELECT * FROM pg_temp.compat_rows() ORDER BY id$$,
                  'the view shows exactly the rows of qel.jobs_compat()');
SELECT is((SELECT count(*) FROM qel.jobs), (SELECT count(DISTINCT id) FROM qel.jobs), 'no job shows twice');
SELECT is((SELECT count(*) FROM (SELECT j.id FROM pg_temp.compat_rows() AS c,
                                 LATERAL (SELECT * FROM qel.jobs AS v WHERE v.id = c.id) AS j
                                 WHERE row(j.*)::text IS DISTINCT FROM row(c.*)::text) AS d),
          0::bigint, 'every job read by its id is its row of qel.jobs_compat()');
SELECT results_eq($$SELECT * FROM qel.jobs ORDER BY id DESC LIMIT 7$$,
                  $$SELECT * FROM pg_temp.compat_rows() ORDER BY id DESC LIMIT 7$$,
                  'the newest jobs read through the view are those of qel.jobs_compat()');
SELECT is((SELECT count(*) FROM qel.jobs WHERE id = -5), 0::bigint, 'an unknown id reads nothing');
SELECT results_eq(
    $$SELECT state::text, progress, metadata FROM qel.jobs
      WHERE id = (SELECT job_id FROM row_claim WHERE lane_seq = 2)$$,
    $$VALUES ('waiting_external', '{"pct": 40}'::jsonb, '{"_qel_callback_result": {"done": true}}'::jsonb)$$,
    'a waiting lease shows its attempt state');
SELECT results_eq(
    $$SELECT state::text, run_lease, errors FROM qel.jobs WHERE id = (SELECT job_id FROM row_claim WHERE lane_seq = 3)$$,
    $$VALUES ('available', 1::bigint, ARRAY['{"error": "first"}'::jsonb])$$,
    'a retried job shows its new ready row, not its old terminal row');

-- Writes through the view keep working on the direct form.
CREATE TEMP TABLE deleted AS
    WITH gone AS (DELETE FROM qel.jobs WHERE kind = 'viewed' AND queue = 'other' RETURNING id)
    SELECT count(*) AS n FROM gone;
SELECT is((SELECT n FROM deleted), 1::bigint, 'a delete through the view removes the job');
SELECT throws_ok($$UPDATE qel.jobs SET priority = 1 WHERE kind = 'wait'$$, '0A000', NULL,
                 'an update through the view is still refused');
SELECT results_eq($$SELECT * FROM qel.jobs ORDER BY id$$, $$SELECT * FROM pg_temp.compat_rows() ORDER BY id$$,
                  'and the view still equals qel.jobs_compat()');

-- Routing moved to another substrate without rebuilding the view: the view
-- reads it through qel.jobs_compat().
SELECT qel.install_queue_storage_substrate('qel_other', 4, 2, 2, TRUE) \g /dev/null
SELECT qel_test.enqueue('qel_other', 'elsewhere', 'other_kind', '{"o": 1}', p_count => 2);
UPDATE qel.storage_transition_state SET details = '{"schema": "qel_other"}' WHERE singleton;
SELECT is(qel.jobs_view_substrate(), 'qel', 'a direct change of the routing state rebuilds nothing');
SELECT results_eq($$SELECT kind FROM qel.jobs ORDER BY id$$, $$VALUES ('other_kind'), ('other_kind')$$,
                  'yet the view shows the substrate routing names');
SELECT results_eq($$SELECT * FROM qel.jobs ORDER BY id$$, $$SELECT * FROM pg_temp.compat_rows() ORDER BY id$$,
                  'with the rows of qel.jobs_compat()');
SELECT lives_ok($$SELECT qel.rebuild_jobs_view()$$, 'a rebuild');
SELECT is(qel.jobs_view_substrate(), 'qel_other', 'makes the view read that substrate directly');
SELECT results_eq($$SELECT * FROM qel.jobs ORDER BY id$$, $$SELECT * FROM pg_temp.compat_rows() ORDER BY id$$,
                  'and it shows the same rows');

-- A role that may not replace the view leaves it as it is.
CREATE ROLE qel_view_reader NOLOGIN;
GRANT USAGE ON SCHEMA qel TO qel_view_reader;
GRANT SELECT ON qel.storage_transition_state, qel.runtime_storage_backends TO qel_view_reader;
UPDATE qel.storage_transition_state SET details = '{"schema": "qel"}' WHERE singleton;
SET LOCAL ROLE qel_view_reader;
SELECT lives_ok($$SELECT qel.rebuild_jobs_view()$$, 'a rebuild by a role that does not own the view');
RESET ROLE;
SELECT is(qel.jobs_view_substrate(), 'qel_other', 'changes nothing');

SELECT * FROM finish();
ROLLBACK;

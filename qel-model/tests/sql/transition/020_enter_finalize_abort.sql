-- Entering the mixed transition, aborting it and finalizing it, with the
-- runtime gates. Runtimes are written as worker runtimes report themselves.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(29);
\ir fixtures/runtimes.sql

SELECT throws_ok($$SELECT * FROM qel.storage_enter_mixed_transition()$$, '55000',
                 'storage enter-mixed-transition is only allowed from prepared state',
                 'enter is refused from canonical');
SELECT throws_ok($$SELECT * FROM qel.storage_finalize()$$, '55000',
                 'storage finalize is only allowed from mixed_transition state',
                 'finalize is refused from canonical');

SELECT lives_ok($$SELECT * FROM qel.storage_prepare('queue_storage', '{"schema": "nowhere"}')$$,
                'prepare names a schema that holds no substrate');
SELECT throws_ok($$SELECT * FROM qel.storage_enter_mixed_transition()$$, '55000',
                 'queue storage schema "nowhere" is not prepared',
                 'enter is refused while the named schema holds no substrate');

-- An empty schema member names the default substrate.
SELECT lives_ok($$SELECT * FROM qel.storage_prepare('queue_storage', '{"schema": ""}')$$,
                'prepare with an empty schema member');
CREATE TEMP TABLE prepared_row ON COMMIT DROP AS SELECT pg_temp.state_row() AS r;

SELECT throws_ok($$SELECT * FROM qel.storage_enter_mixed_transition()$$, '55000',
                 'cannot enter mixed transition without a live runtime running with transition_role=queue_storage_target; auto-role runtimes downgrade to drain-only after routing flips',
                 'enter is refused without a live queue-storage target runtime');

-- Runtimes that do not qualify as targets: wrong role, wrong capability,
-- or gone silent longer than their window.
SELECT pg_temp.add_runtime('queue_storage', 'auto') \g /dev/null
SELECT pg_temp.add_runtime('canonical_drain_only', 'queue_storage_target') \g /dev/null
SELECT pg_temp.add_runtime('queue_storage', 'queue_storage_target', interval '31 seconds', 500) \g /dev/null
SELECT throws_ok($$SELECT * FROM qel.storage_enter_mixed_transition()$$, '55000',
                 'cannot enter mixed transition without a live runtime running with transition_role=queue_storage_target; auto-role runtimes downgrade to drain-only after routing flips',
                 'auto-role, drain-only and stale runtimes are no target');

-- A live target exists, but so does a canonical-only runtime.
SELECT pg_temp.add_runtime('queue_storage', 'queue_storage_target', interval '59 seconds', 20000) \g /dev/null
CREATE TEMP TABLE canonical_runtime ON COMMIT DROP AS
    SELECT pg_temp.add_runtime('canonical', 'auto') AS id;
SELECT throws_ok($$SELECT * FROM qel.storage_enter_mixed_transition()$$, '55000',
                 'cannot enter mixed transition while 1 canonical-only runtime(s) are still live',
                 'enter is refused while a canonical-only runtime is live');
SELECT is(pg_temp.state_row(), (SELECT r FROM prepared_row), 'refused enters leave the state row alone');
SELECT is(pg_temp.marker(), NULL, 'refused enters write no marker');

-- The canonical runtime stops reporting; enter succeeds.
UPDATE qel.runtime_instances SET last_seen_at = now() - interval '31 seconds'
WHERE instance_id = (SELECT id FROM canonical_runtime);
SELECT results_eq(
    $$SELECT current_engine, active_engine, prepared_engine, state, transition_epoch, details
      FROM qel.storage_enter_mixed_transition()$$,
    $$VALUES ('canonical', 'queue_storage', 'queue_storage', 'mixed_transition', 3::bigint,
              '{"schema": ""}'::jsonb)$$,
    'enter flips routing to the prepared engine');
SELECT is(pg_temp.marker(), 'qel', 'enter writes the marker with the default schema');
SELECT is(qel.active_queue_storage_schema(), 'qel', 'routing names the default substrate');
SELECT throws_ok($$SELECT qel.assert_writable_canonical_storage()$$, '55000',
                 'storage engine "queue_storage" is not writable in this release',
                 'canonical producers are refused once routing has flipped');
SELECT throws_ok($$SELECT * FROM qel.storage_enter_mixed_transition()$$, '55000',
                 'storage enter-mixed-transition is only allowed from prepared state',
                 'enter is not repeated');

-- Abort waits for queue-storage runtimes and for an empty substrate.
SELECT throws_ok($$SELECT * FROM qel.storage_abort()$$, '55000',
                 'cannot abort mixed transition while 2 queue-storage runtime(s) are still live',
                 'abort is refused while queue-storage runtimes are live');
UPDATE qel.runtime_instances SET last_seen_at = now() - interval '1 hour'
WHERE storage_capability = 'queue_storage';
SELECT qel.insert_job_compat('report', 'default', '{}', 'scheduled', 2::smallint, 25::smallint,
                             now() + interval '1 hour') \g /dev/null
SELECT throws_ok($$SELECT * FROM qel.storage_abort()$$, '55000',
                 'cannot abort mixed transition while queue storage contains 1 row(s)',
                 'abort is refused while queue storage holds a job');
SELECT is(pg_temp.marker(), 'qel', 'refused aborts keep the marker');
DELETE FROM qel.deferred_jobs;
SELECT results_eq(
    $$SELECT current_engine, active_engine, prepared_engine, state, transition_epoch, details, finalized_at
      FROM qel.storage_abort()$$,
    $$VALUES ('canonical', 'canonical', NULL::text, 'canonical', 4::bigint, '{}'::jsonb, NULL::timestamptz)$$,
    'abort of an empty mixed transition returns to canonical');
SELECT is(pg_temp.marker(), NULL, 'abort removes the marker');

-- Prepare and enter again, then finalize.
SELECT pg_temp.add_runtime('queue_storage', 'queue_storage_target') \g /dev/null
SELECT lives_ok($$SELECT * FROM qel.storage_prepare('queue_storage', '{"schema": "qel"}')$$, 'prepare again');
SELECT lives_ok($$SELECT * FROM qel.storage_enter_mixed_transition()$$, 'enter again');
INSERT INTO qel.jobs_hot (kind, state) VALUES ('left_over', 'available');
SELECT throws_ok($$SELECT * FROM qel.storage_finalize()$$, '55000',
                 'cannot finalize while canonical live backlog is 1',
                 'finalize is refused while canonical jobs are left');
UPDATE qel.jobs_hot SET state = 'completed', finalized_at = now();
UPDATE qel.runtime_instances SET last_seen_at = now()
WHERE instance_id = (SELECT id FROM canonical_runtime);
SELECT throws_ok($$SELECT * FROM qel.storage_finalize()$$, '55000',
                 'cannot finalize while 1 canonical-only runtime(s) are still live',
                 'finalize is refused while a canonical-only runtime is live');
UPDATE qel.runtime_instances SET storage_capability = 'canonical_drain_only'
WHERE instance_id = (SELECT id FROM canonical_runtime);
SELECT results_eq(
    $$SELECT current_engine, active_engine, prepared_engine, state, transition_epoch,
             finalized_at = now(), entered_at = now()
      FROM qel.storage_finalize()$$,
    $$VALUES ('queue_storage', 'queue_storage', NULL::text, 'active', 7::bigint, TRUE, TRUE)$$,
    'finalize succeeds with only drain-only canonical runtimes live');

-- Active is final: prepare and enter refuse, abort changes nothing.
CREATE TEMP TABLE active_row ON COMMIT DROP AS SELECT pg_temp.state_row() AS r;
SELECT throws_ok($$SELECT * FROM qel.storage_prepare('queue_storage')$$, '22023',
                 'storage engine "queue_storage" is already active', 'prepare of the current engine in active');
SELECT throws_ok($$SELECT * FROM qel.storage_prepare('canonical')$$, '55000',
                 'storage prepare is only allowed from canonical or prepared state', 'prepare of canonical in active');
SELECT results_eq($$SELECT state, current_engine FROM qel.storage_abort()$$,
                  $$VALUES ('active', 'queue_storage')$$, 'abort in active returns the status row');
SELECT ok(pg_temp.state_row() = (SELECT r FROM active_row) AND pg_temp.marker() = 'qel',
          'abort in active changes neither the state row nor the marker');

SELECT * FROM finish();
ROLLBACK;

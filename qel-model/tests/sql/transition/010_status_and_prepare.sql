-- The state row of a fresh database and the prepare step.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(22);
\ir fixtures/runtimes.sql

-- A fresh database is canonical, with nothing prepared and no marker.
SELECT results_eq(
    $$SELECT current_engine, active_engine, prepared_engine, state, transition_epoch,
             details, entered_at IS NOT NULL, updated_at IS NOT NULL, finalized_at
      FROM qel.storage_status()$$,
    $$VALUES ('canonical', 'canonical', NULL::text, 'canonical', 0::bigint, '{}'::jsonb,
              TRUE, TRUE, NULL::timestamptz)$$,
    'a fresh database reports the canonical state');
SELECT is(qel.active_queue_storage_schema(), NULL, 'routing names no substrate on a fresh database');
SELECT is(pg_temp.marker(), NULL, 'a fresh database has no routing marker');
SELECT ok(qel.assert_writable_canonical_storage(), 'the canonical engine is writable');

-- Bad arguments are refused before anything changes.
SELECT throws_ok($$SELECT * FROM qel.storage_prepare('   ', '{}')$$, '22023',
                 'storage engine must not be blank', 'a blank engine is refused');
SELECT throws_ok($$SELECT * FROM qel.storage_prepare(NULL, '{}')$$, '22023',
                 'storage engine must not be blank', 'a missing engine is refused');
SELECT throws_ok($$SELECT * FROM qel.storage_prepare(' canonical ', '{}')$$, '22023',
                 'storage engine "canonical" is already active',
                 'preparing the current engine is refused');
SELECT is(pg_temp.state_row(),
          (SELECT s::text FROM qel.storage_transition_state AS s WHERE state = 'canonical'
                                                                 AND transition_epoch = 0),
          'refused prepares leave the state row alone');

-- The first prepare moves to prepared and counts one epoch.
SELECT results_eq(
    $$SELECT current_engine, active_engine, prepared_engine, state, transition_epoch, details, finalized_at
      FROM qel.storage_prepare('queue_storage', '{"schema": "qel"}')$$,
    $$VALUES ('canonical', 'canonical', 'queue_storage', 'prepared', 1::bigint,
              '{"schema": "qel"}'::jsonb, NULL::timestamptz)$$,
    'prepare returns the prepared state row');
SELECT is(pg_temp.marker(), NULL, 'prepare does not write the routing marker');
SELECT is(qel.active_queue_storage_schema(), NULL, 'routing stays canonical while prepared');

-- Repeating the same prepare keeps epoch and entered_at.
UPDATE qel.storage_transition_state SET entered_at = now() - interval '1 hour';
SELECT results_eq(
    $$SELECT transition_epoch, entered_at = now() - interval '1 hour'
      FROM qel.storage_prepare('queue_storage', '{"schema": "qel"}')$$,
    $$VALUES (1::bigint, TRUE)$$,
    'a repeated prepare keeps the epoch and entered_at');
SELECT results_eq(
    $$SELECT transition_epoch, entered_at = now() FROM qel.storage_prepare('queue_storage', NULL)$$,
    $$VALUES (2::bigint, TRUE)$$,
    'a prepare with other details raises the epoch and enters anew');
SELECT results_eq(
    $$SELECT transition_epoch, details FROM qel.storage_prepare('queue_storage', '{}')$$,
    $$VALUES (2::bigint, '{}'::jsonb)$$,
    'NULL details count as {}');
SELECT results_eq(
    $$SELECT prepared_engine, transition_epoch FROM qel.storage_prepare('other_engine')$$,
    $$VALUES ('other_engine', 3::bigint)$$,
    'another engine name is accepted by prepare and raises the epoch');
SELECT throws_ok($$SELECT * FROM qel.storage_prepare('canonical', '{}')$$, '22023',
                 'storage engine "canonical" is already active',
                 'the current engine is refused even while prepared');
SELECT throws_ok($$SELECT * FROM qel.storage_enter_mixed_transition()$$, '22023',
                 'prepared engine "other_engine" is not supported by this release',
                 'enter refuses an engine it cannot run');

-- Prepare is refused from the later states.
UPDATE qel.storage_transition_state
SET state = 'mixed_transition', prepared_engine = 'queue_storage';
SELECT throws_ok($$SELECT * FROM qel.storage_prepare('queue_storage', '{}')$$, '55000',
                 'storage prepare is only allowed from canonical or prepared state',
                 'prepare is refused in mixed_transition');

-- Abort from prepared: back to canonical with one more epoch.
UPDATE qel.storage_transition_state SET state = 'prepared', transition_epoch = 7;
SELECT results_eq(
    $$SELECT state, prepared_engine, details, transition_epoch FROM qel.storage_abort()$$,
    $$VALUES ('canonical', NULL::text, '{}'::jsonb, 8::bigint)$$,
    'abort from prepared returns to canonical and counts an epoch');
UPDATE qel.storage_transition_state SET entered_at = now() - interval '1 day';
SELECT results_eq(
    $$SELECT state, transition_epoch, entered_at = now() - interval '1 day' FROM qel.storage_abort()$$,
    $$VALUES ('canonical', 8::bigint, TRUE)$$,
    'abort in canonical changes neither the epoch nor entered_at');

-- Without the state row everything reads as canonical and transitions refuse.
DELETE FROM qel.storage_transition_state;
SELECT is_empty($$SELECT * FROM qel.storage_status()$$, 'no state row: no status row');
SELECT is(qel.active_storage_engine(), 'canonical', 'no state row: the active engine is canonical');

SELECT * FROM finish();
ROLLBACK;

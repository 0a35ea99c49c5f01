-- The automatic finalize that worker runtimes call on a fresh installation.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(17);
\ir fixtures/runtimes.sql

SELECT ok(NOT prosecdef, 'the automatic finalize runs with the caller''s rights')
FROM pg_proc WHERE oid = 'qel.storage_auto_finalize_if_fresh(text)'::regprocedure;
SELECT ok(has_function_privilege('public', 'qel.storage_auto_finalize_if_fresh(text)', 'EXECUTE'),
          'worker runtimes of any role may call it');

-- Only the name of an installed substrate is accepted; anything else is
-- refused before the state is looked at.
CREATE SCHEMA not_a_substrate;
CREATE FUNCTION not_a_substrate.claim_ready_runtime(TEXT, BIGINT)
RETURNS VOID LANGUAGE sql AS $$ $$;
CREATE TEMP TABLE refused_names (name TEXT) ON COMMIT DROP;
INSERT INTO refused_names VALUES
    ('Qel'), ('9abc'), ('qel; DROP TABLE qel.jobs_hot'), ('qel.x'), ('pg_catalog'),
    ('missing_schema'), ('not_a_substrate');
SELECT throws_ok(format('SELECT qel.storage_auto_finalize_if_fresh(%L)', name), '22023',
                 format('queue storage schema "%s" is not an installed substrate', name),
                 format('the name %s is refused', name))
FROM refused_names;
SELECT is(pg_temp.state_row() LIKE '(t,canonical,,canonical,0,{},%', TRUE,
          'refused calls leave the state row alone');

-- Not fresh: a finished canonical job, a runtime seen within 90 seconds.
INSERT INTO qel.jobs_hot (kind, state, finalized_at) VALUES ('old', 'completed', now());
SELECT is(qel.storage_auto_finalize_if_fresh('qel'), FALSE, 'a completed canonical job makes it not fresh');
DELETE FROM qel.jobs_hot;
SELECT pg_temp.add_runtime('canonical', 'auto', interval '89 seconds', 1000) \g /dev/null
SELECT is(qel.storage_auto_finalize_if_fresh('qel'), FALSE, 'a runtime seen 89 seconds ago makes it not fresh');
UPDATE qel.runtime_instances SET last_seen_at = now() - interval '91 seconds';

-- Any installed substrate is accepted, a custom one included (the attempt
-- is undone again here).
CREATE SCHEMA custom_substrate;
CREATE FUNCTION custom_substrate.claim_ready_runtime(TEXT, BIGINT, DOUBLE PRECISION, DOUBLE PRECISION)
RETURNS VOID LANGUAGE sql AS $$ $$;
CREATE FUNCTION pg_temp.finalize_undone(p_schema TEXT) RETURNS TEXT LANGUAGE plpgsql AS $$
DECLARE
    v_outcome TEXT;
BEGIN
    v_outcome := qel.storage_auto_finalize_if_fresh(p_schema)::text;
    SELECT v_outcome || ' ' || s.details::text || ' ' || pg_temp.marker()
    INTO v_outcome
    FROM qel.storage_transition_state AS s;
    RAISE EXCEPTION USING ERRCODE = 'QTEST', MESSAGE = v_outcome;
EXCEPTION WHEN SQLSTATE 'QTEST' THEN
    RETURN SQLERRM;
END
$$;
SELECT is(pg_temp.finalize_undone('custom_substrate'),
          'true {"schema": "custom_substrate", "auto_finalized": true} custom_substrate',
          'a custom substrate is accepted');

-- Fresh: finalized at once onto the default substrate.
SELECT is(qel.storage_auto_finalize_if_fresh('  '), TRUE, 'a fresh installation is finalized');
SELECT results_eq(
    $$SELECT current_engine, active_engine, prepared_engine, state, transition_epoch, details,
             finalized_at = now()
      FROM qel.storage_status()$$,
    $$VALUES ('queue_storage', 'queue_storage', NULL::text, 'active', 1::bigint,
              '{"schema": "qel", "auto_finalized": true}'::jsonb, TRUE)$$,
    'the state is active on the default substrate');
SELECT is(pg_temp.marker(), 'qel', 'the marker names the default substrate');
SELECT is(qel.storage_auto_finalize_if_fresh('qel'), FALSE, 'a second call finds nothing to do');

SELECT * FROM finish();
ROLLBACK;

-- The liveness window of worker runtimes as the transition gates apply it:
-- three times the snapshot interval in whole seconds, at least 30 seconds,
-- and no overflow for absurd intervals.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(16);
\ir fixtures/runtimes.sql

-- pg_temp.passes(statement) runs a transition and undoes it: TRUE when the
-- gate let it through, FALSE when it was refused (55000), otherwise the
-- error text, so that an unexpected failure shows in the test output.
CREATE FUNCTION pg_temp.passes(stmt TEXT) RETURNS TEXT LANGUAGE plpgsql AS $$
BEGIN
    BEGIN
        EXECUTE stmt;
        RAISE EXCEPTION USING ERRCODE = 'QTEST';
    EXCEPTION
        WHEN SQLSTATE 'QTEST' THEN RETURN 'passes';
        WHEN SQLSTATE '55000' THEN RETURN 'refused';
        WHEN OTHERS THEN RETURN SQLSTATE || ' ' || SQLERRM;
    END;
END
$$;

SELECT lives_ok($$SELECT * FROM qel.storage_prepare('queue_storage', '{}')$$, 'prepared');

-- Enter needs a live target: one runtime per case decides.
CREATE TEMP TABLE window_cases (interval_ms BIGINT, seen_ago INTERVAL, expected TEXT) ON COMMIT DROP;
INSERT INTO window_cases VALUES
    (20000, '59 seconds', 'passes'),  (20000, '61 seconds', 'refused'),
    (15000, '44 seconds', 'passes'),  (15000, '46 seconds', 'refused'),
    (10500, '29 seconds', 'passes'),  (10500, '31 seconds', 'refused'),
    (12000, '35 seconds', 'passes'),  (12000, '37 seconds', 'refused'),
    (500,   '29 seconds', 'passes'),  (500,   '31 seconds', 'refused'),
    (-7,    '29 seconds', 'passes'),
    (9223372036854775807, '10 years', 'passes');

CREATE FUNCTION pg_temp.enter_with(p_interval_ms BIGINT, p_seen_ago INTERVAL) RETURNS TEXT
LANGUAGE plpgsql AS $$
DECLARE
    v_result TEXT;
BEGIN
    DELETE FROM qel.runtime_instances;
    PERFORM pg_temp.add_runtime('queue_storage', 'queue_storage_target', p_seen_ago, p_interval_ms);
    v_result := pg_temp.passes('SELECT * FROM qel.storage_enter_mixed_transition()');
    DELETE FROM qel.runtime_instances;
    RETURN v_result;
END
$$;

SELECT is(pg_temp.enter_with(interval_ms, seen_ago), expected,
          format('enter with a target seen %s ago reporting every %s ms', seen_ago, interval_ms))
FROM window_cases ORDER BY interval_ms, seen_ago;

-- An absurd interval keeps a canonical runtime live in the other gates too,
-- instead of failing them with an overflow.
SELECT pg_temp.add_runtime('queue_storage', 'queue_storage_target') \g /dev/null
SELECT lives_ok($$SELECT * FROM qel.storage_enter_mixed_transition()$$, 'entered');
DELETE FROM qel.runtime_instances;
SELECT pg_temp.add_runtime('canonical', 'auto', interval '10 years', 9223372036854775807) \g /dev/null
SELECT is(pg_temp.passes('SELECT * FROM qel.storage_finalize()'), 'refused',
          'finalize counts a canonical runtime with an absurd interval as live');
UPDATE qel.runtime_instances SET storage_capability = 'queue_storage';
SELECT is(pg_temp.passes('SELECT * FROM qel.storage_abort()'), 'refused',
          'abort counts a queue-storage runtime with an absurd interval as live');

SELECT * FROM finish();
ROLLBACK;

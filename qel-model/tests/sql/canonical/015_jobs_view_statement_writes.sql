-- A statement's canonical inserts through qel.jobs are kept row by row and
-- written together when the statement ends: what is stored must be exactly
-- what RETURNING showed, every row of the statement or none of them.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(11);
\ir fixtures/failure_of.sql

-- Values that need quoting in every text form a row passes through, under
-- output settings other than the defaults.
SET LOCAL DateStyle = 'SQL, DMY';
SET LOCAL TimeZone = 'Asia/Kathmandu';
SET LOCAL bytea_output = 'escape';
SET LOCAL standard_conforming_strings = off;
CREATE TEMP TABLE returned ON COMMIT DROP AS
    WITH ins AS (
        INSERT INTO qel.jobs (kind, queue, args, state, priority, run_at, errors, metadata, tags,
                              unique_key, unique_states, callback_id, callback_filter, progress)
        VALUES ($k$quote " back \ brace { } comma , paren ( ) $k$, $q$q"\n
line$q$, $j${"a": "\"\\", "b": [1, 2.50, null], "c": {"d": "é ü 漢"}}$j$,
                'available', 1, '2026-03-01 10:11:12.123456+00', ARRAY[$e${"at": "x\"y"}$e$]::jsonb[],
                $m${"m": "\\u0041"}$m$, ARRAY['a"b', $t$c\d$t$, '{e}', 'NULL', ''],
                decode('00ff5c22', 'hex'), B'00000010', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11',
                $f$x,"y"$f$, $p${"pct": 0.5}$p$),
               ($k$tab	kind$k$, 'default', '{}', 'scheduled', 4, '2099-12-31 23:59:59.999999+00', NULL, '{}',
                '{}', NULL, NULL, NULL, NULL, NULL),
               ('plain', 'default', '[]', 'retryable', 2, NULL, NULL, '{}', '{}', NULL, NULL, NULL, NULL, 'null')
        RETURNING *)
    SELECT * FROM ins;
SELECT results_eq('SELECT * FROM returned ORDER BY id',
                  'SELECT * FROM qel.jobs WHERE id IN (SELECT id FROM returned) ORDER BY id',
                  'the stored jobs are the returned ones, value for value');
SELECT results_eq(
    $$SELECT (SELECT count(*) FROM qel.jobs_hot WHERE id IN (SELECT id FROM returned)),
             (SELECT count(*) FROM qel.scheduled_jobs WHERE id IN (SELECT id FROM returned))$$,
    $$VALUES (1::bigint, 2::bigint)$$,
    'the rows of one statement land in the tables their states select');
RESET DateStyle;
RESET TimeZone;
RESET bytea_output;
RESET standard_conforming_strings;

-- A statement larger than the rows kept at a time: written in parts, all
-- of it, in the order of its ids.
CREATE TEMP TABLE large ON COMMIT DROP AS
    WITH ins AS (
        INSERT INTO qel.jobs (kind, queue, args, state)
        SELECT 'large', 'large_' || (g % 3), jsonb_build_object('n', g, 'pad', repeat('x', 200)),
               CASE WHEN g % 10 = 0 THEN 'scheduled' ELSE 'available' END::qel.job_state
        FROM generate_series(1, 3000) AS g
        RETURNING id, args)
    SELECT * FROM ins;
SELECT results_eq(
    $$SELECT count(*), count(DISTINCT id) FROM large$$,
    $$SELECT count(*), count(DISTINCT id) FROM qel.jobs WHERE kind = 'large'$$,
    'a statement of 3,000 jobs writes every one, once');
SELECT is((SELECT array_agg((args ->> 'n')::int ORDER BY id) FROM qel.jobs WHERE kind = 'large'),
          (SELECT array_agg(g) FROM generate_series(1, 3000) AS g),
          'ids follow the order of the rows');

-- A row that fails fails its statement, however many rows were kept before
-- it, and the kept rows do not come back with the next statement.
SELECT is(pg_temp.failure_of(
              $$INSERT INTO qel.jobs (kind, priority)
                SELECT 'refused', CASE WHEN g = 2500 THEN 9 ELSE 2 END FROM generate_series(1, 3000) AS g$$),
          '23514 jobs_hot_priority_in_range', 'a bad priority in the 2,500th row is refused');
SELECT is(pg_temp.failure_of(
              $$INSERT INTO qel.jobs (kind, unique_key, unique_states)
                SELECT 'refused', decode(CASE WHEN g IN (7, 1900) THEN 'aa' ELSE lpad(to_hex(g), 8, '0') END, 'hex'),
                       B'11111111'
                FROM generate_series(1, 2000) AS g$$),
          '23505 idx_qel_jobs_unique', 'two rows of one statement claiming one key are refused');
SELECT is(pg_temp.failure_of($$INSERT INTO qel.jobs (id, kind) SELECT 1, 'refused' FROM generate_series(1, 2)$$),
          '23505 jobs_hot_pkey', 'two rows with one id are refused');
INSERT INTO qel.jobs (kind) VALUES ('refused');
SELECT is((SELECT count(*) FROM qel.jobs WHERE kind = 'refused'), 1::bigint,
          'after failed statements only the next statement''s job is written');

SAVEPOINT before_batch;
INSERT INTO qel.jobs (kind) SELECT 'rolled_back' FROM generate_series(1, 10);
ROLLBACK TO SAVEPOINT before_batch;
INSERT INTO qel.jobs (kind) VALUES ('kept');
SELECT results_eq($$SELECT kind, count(*) FROM qel.jobs WHERE kind IN ('rolled_back', 'kept') GROUP BY kind$$,
                  $$VALUES ('kept', 1::bigint)$$,
                  'a rolled-back savepoint takes its statement''s jobs with it');

-- A statement on the view inside a function sees the jobs of the statements
-- before it, as it always did.
CREATE FUNCTION pg_temp.enqueue_then_count() RETURNS bigint LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO qel.jobs (kind) SELECT 'in_function' FROM generate_series(1, 5);
    RETURN (SELECT count(*) FROM qel.jobs WHERE kind = 'in_function');
END
$$;
SELECT is(pg_temp.enqueue_then_count(), 5::bigint, 'the next statement sees the jobs written');

-- With the view's statement triggers gone (a database that never had them)
-- each row is written at once, as before.
DROP TRIGGER trg_qel_jobs_view_statement_begin ON qel.jobs;
DROP TRIGGER trg_qel_jobs_view_statement_end ON qel.jobs;
INSERT INTO qel.jobs (kind) SELECT 'unbuffered' FROM generate_series(1, 3);
SELECT is((SELECT count(*) FROM qel.jobs WHERE kind = 'unbuffered'), 3::bigint,
          'without the statement triggers the rows are written one by one');

SELECT * FROM finish();
ROLLBACK;

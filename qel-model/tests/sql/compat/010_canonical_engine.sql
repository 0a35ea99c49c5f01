-- The compatibility layer while the canonical engine holds the jobs: the
-- view shows exactly the canonical tables, looks jobs up by primary key, and
-- insert_job_compat writes the canonical tables.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(24);

-- The view has the canonical columns with the canonical types.
SELECT is(
    (SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' ORDER BY attnum)
     FROM pg_attribute WHERE attrelid = 'qel.jobs'::regclass AND attnum > 0),
    (SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' ORDER BY attnum)
     FROM pg_attribute WHERE attrelid = 'qel.jobs_hot'::regclass AND attnum > 0 AND NOT attisdropped),
    'the view has the columns and types of the canonical tables');

INSERT INTO qel.jobs (kind, queue, state) VALUES
    ('a', 'mail', 'available'), ('b', 'mail', 'running'), ('c', 'mail', 'completed'),
    ('d', 'mail', 'scheduled'), ('e', 'mail', 'retryable');

SELECT set_eq($$SELECT * FROM qel.jobs$$,
              $$SELECT * FROM qel.jobs_hot UNION ALL SELECT * FROM qel.scheduled_jobs$$,
              'the view shows the rows of both canonical tables');
SELECT is((SELECT count(*) FROM qel.jobs), 5::bigint, 'each job shows once');
SELECT set_eq($$SELECT * FROM qel.jobs$$, $$SELECT * FROM qel.jobs_compat()$$,
              'the view and the compatibility function show the same rows');

-- A lookup by id reaches the primary keys; the set-returning function is not run.
CREATE FUNCTION pg_temp.plan_of(query TEXT) RETURNS TEXT LANGUAGE plpgsql AS $$
DECLARE
    line TEXT;
    result TEXT := '';
BEGIN
    FOR line IN EXECUTE 'EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) ' || query LOOP
        result := result || line || E'\n';
    END LOOP;
    RETURN result;
END
$$;
SELECT matches(pg_temp.plan_of('SELECT * FROM qel.jobs WHERE id = 3'),
               'Index Scan using jobs_hot_pkey', 'a lookup by id uses the primary key of jobs_hot');
SELECT matches(pg_temp.plan_of('SELECT * FROM qel.jobs WHERE id = 3'),
               'Index Scan using scheduled_jobs_pkey', 'a lookup by id uses the primary key of scheduled_jobs');
SELECT matches(pg_temp.plan_of('SELECT * FROM qel.jobs WHERE id = 3'),
               'Function Scan on jobs_compat[^\n]*\(never executed\)',
               'the set-returning function is never executed in the canonical engine');
-- An ordered read by id merges the ordered primary-key scans.
INSERT INTO qel.jobs_hot (kind, state, finalized_at)
SELECT 'bulk', 'completed', now() FROM generate_series(1, 5000);
ANALYZE qel.jobs_hot;
ANALYZE qel.scheduled_jobs;
SELECT matches(pg_temp.plan_of('SELECT * FROM qel.jobs ORDER BY id DESC LIMIT 5'),
               'Merge Append(.|\n)*Index Scan Backward using jobs_hot_pkey',
               'an ordered read merges the primary-key scans');
SELECT is((SELECT count(*) FROM pg_temp.plan_of('SELECT * FROM qel.jobs WHERE id = 3') AS p,
                  regexp_matches(p, 'InitPlan', 'g')),
          1::bigint, 'the routing test runs once per statement');
DELETE FROM qel.jobs_hot WHERE kind = 'bulk';
SELECT results_eq($$SELECT kind FROM qel.jobs WHERE id = (SELECT id FROM qel.scheduled_jobs WHERE kind = 'e')$$,
                  $$VALUES ('e')$$, 'a lookup by id finds a scheduled job');
-- The cancel path locks the job's row through the view.
SELECT lives_ok($$SELECT state FROM qel.jobs WHERE id = 1 FOR UPDATE$$, 'the view can be read FOR UPDATE');

-- insert_job_compat writes the table the state selects.
CREATE TEMP TABLE inserted ON COMMIT DROP AS
    SELECT * FROM qel.insert_job_compat('report', 'mail', '{"x": 1}', 'available', 3::smallint,
                                        5::smallint, NULL, '{"m": true}', ARRAY['t1'],
                                        NULL, NULL, 'ordering key ignored here');
SELECT results_eq(
    $$SELECT kind, queue, args, state::text, priority, max_attempts, metadata, tags, run_lease
      FROM inserted$$,
    $$VALUES ('report', 'mail', '{"x": 1}'::jsonb, 'available', 3::smallint, 5::smallint,
              '{"m": true}'::jsonb, ARRAY['t1'], 0::bigint)$$,
    'insert_job_compat returns the written job');
SELECT is((SELECT count(*) FROM qel.jobs_hot WHERE id = (SELECT id FROM inserted)), 1::bigint,
          'an available job lands in jobs_hot');
CREATE TEMP TABLE later ON COMMIT DROP AS
    SELECT id FROM qel.insert_job_compat('later', p_state => 'retryable');
SELECT is((SELECT state::text FROM qel.scheduled_jobs WHERE id = (SELECT id FROM later)),
          'retryable', 'a retryable job lands in scheduled_jobs');
SELECT results_eq(
    $$SELECT queue, args, state::text, priority, max_attempts, metadata, tags
      FROM qel.insert_job_compat('bare', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)$$,
    $$VALUES ('default', '{}'::jsonb, 'available', 2::smallint, 25::smallint, '{}'::jsonb, '{}'::text[])$$,
    'NULL arguments take the defaults');

-- Bad producer input is refused with the check messages.
CREATE TEMP TABLE bad_inserts (call TEXT, message TEXT) ON COMMIT DROP;
INSERT INTO bad_inserts VALUES
    ($$qel.insert_job_compat(repeat('k', 201))$$, 'job kind length must be <= 200 characters'),
    ($$qel.insert_job_compat('k', repeat('q', 201))$$, 'queue name length must be <= 200 characters'),
    ($$qel.insert_job_compat('k', p_priority => 5::smallint)$$, 'priority must be between 1 and 4'),
    ($$qel.insert_job_compat('k', p_priority => 0::smallint)$$, 'priority must be between 1 and 4'),
    ($$qel.insert_job_compat('k', p_max_attempts => 0::smallint)$$, 'max_attempts must be between 1 and 1000'),
    ($$qel.insert_job_compat('k', p_max_attempts => 1001::smallint)$$, 'max_attempts must be between 1 and 1000'),
    ($$qel.insert_job_compat('k', p_tags => array_fill('t'::text, ARRAY[21]))$$, 'job tags must contain at most 20 values');
SELECT throws_ok('SELECT ' || call, '23514', message, message || ': ' || left(call, 60)) FROM bad_inserts;
SELECT is((SELECT count(*) FROM qel.jobs), 8::bigint, 'refused inserts wrote nothing');

SELECT throws_ok($$SELECT qel.delete_job_compat(1)$$, '55000', 'queue storage is not active',
                 'delete_job_compat needs queue storage');

SELECT * FROM finish();
ROLLBACK;

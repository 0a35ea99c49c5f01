-- Writing and reading jobs through the view qel.jobs on the canonical tables.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(36);
\ir fixtures/failure_of.sql

-- The view and both tables expose the job columns in one order.
CREATE FUNCTION pg_temp.columns_of(rel REGCLASS) RETURNS TEXT LANGUAGE sql AS $$
    SELECT string_agg(attname::text, ',' ORDER BY attnum) COLLATE "default"
    FROM pg_attribute WHERE attrelid = rel AND attnum > 0 AND NOT attisdropped
$$;
SELECT is(pg_temp.columns_of(rel),
          'id,kind,queue,args,state,priority,attempt,max_attempts,run_at,heartbeat_at,deadline_at,'
          'attempted_at,finalized_at,created_at,errors,metadata,tags,unique_key,unique_states,'
          'callback_id,callback_timeout_at,callback_filter,callback_on_complete,callback_on_fail,'
          'callback_transform,run_lease,progress',
          rel::text || ' has the 27 job columns in order')
FROM unnest(ARRAY['qel.jobs', 'qel.jobs_hot', 'qel.scheduled_jobs']::regclass[]) AS rel;
SELECT is(format_type(atttypid, atttypmod), 'bit(8)', 'the view types unique_states as BIT(8)')
FROM pg_attribute WHERE attrelid = 'qel.jobs'::regclass AND attname = 'unique_states';

-- Inserting only a kind fills every default and lands in the hot table.
CREATE TEMP TABLE minimal ON COMMIT DROP AS
    WITH ins AS (INSERT INTO qel.jobs (kind) VALUES ('mail') RETURNING *) SELECT * FROM ins;
SELECT isnt((SELECT id FROM minimal), NULL, 'insert returns the new id');
SELECT results_eq(
    $$SELECT queue, state::text, priority, attempt, max_attempts, run_at = now(), created_at = now(),
             errors, metadata, tags, run_lease, args FROM minimal$$,
    $$VALUES ('default', 'available', 2::smallint, 0::smallint, 25::smallint, TRUE, TRUE,
              '{}'::jsonb[], '{}'::jsonb, '{}'::text[], 0::bigint, '{}'::jsonb)$$,
    'insert with only a kind fills the defaults');
SELECT results_eq(
    $$SELECT (SELECT count(*) FROM qel.jobs_hot WHERE id = m.id),
             (SELECT count(*) FROM qel.scheduled_jobs WHERE id = m.id),
             (SELECT count(*) FROM qel.jobs WHERE id = m.id) FROM minimal AS m$$,
    $$VALUES (1::bigint, 0::bigint, 1::bigint)$$,
    'an available job lives in qel.jobs_hot and shows once in the view');
SELECT is((SELECT errors FROM qel.jobs_hot WHERE id = (SELECT id FROM minimal)), '{}'::jsonb[],
          'the stored errors are an empty array, not NULL');

-- The state decides the table.
CREATE TEMP TABLE placed ON COMMIT DROP AS
    WITH ins AS (
        INSERT INTO qel.jobs (kind, state, run_at) VALUES
            ('mail', 'retryable', now() + interval '1 minute'),
            ('mail', 'scheduled', now() + interval '1 hour'),
            ('mail', 'running', NULL),
            ('mail', 'completed', NULL),
            ('mail', 'waiting_external', NULL)
        RETURNING id, state)
    SELECT * FROM ins;
SELECT results_eq(
    $$SELECT p.state::text,
             CASE WHEN EXISTS (SELECT 1 FROM qel.jobs_hot AS h WHERE h.id = p.id) THEN 'jobs_hot'
                  WHEN EXISTS (SELECT 1 FROM qel.scheduled_jobs AS s WHERE s.id = p.id) THEN 'scheduled_jobs'
             END
      FROM placed AS p ORDER BY p.state$$,
    $$VALUES ('scheduled', 'scheduled_jobs'), ('running', 'jobs_hot'), ('completed', 'jobs_hot'),
             ('retryable', 'scheduled_jobs'), ('waiting_external', 'jobs_hot')$$,
    'inserts land in the table their state selects');
SELECT ok((SELECT min(id) FROM placed) > (SELECT id FROM minimal),
          'both tables draw ids from one sequence');

-- Updating across the boundary moves the row and keeps its id.
SELECT results_eq(
    $$UPDATE qel.jobs SET state = 'available', run_at = now()
      WHERE id = (SELECT id FROM placed WHERE state = 'scheduled') RETURNING id, state::text$$,
    $$SELECT id, 'available' FROM placed WHERE state = 'scheduled'$$,
    'an update through the view returns the updated row');
SELECT results_eq(
    $$SELECT (SELECT count(*) FROM qel.jobs_hot WHERE id = p.id),
             (SELECT count(*) FROM qel.scheduled_jobs WHERE id = p.id)
      FROM placed AS p WHERE p.state = 'scheduled'$$,
    $$VALUES (1::bigint, 0::bigint)$$,
    'a scheduled job made available moves to qel.jobs_hot');
SELECT results_eq(
    $$UPDATE qel.jobs SET state = 'retryable', attempt = 1, errors = ARRAY['{"error":"boom"}'::jsonb]
      WHERE id = (SELECT id FROM placed WHERE state = 'running') RETURNING attempt, errors$$,
    $$VALUES (1::smallint, ARRAY['{"error":"boom"}'::jsonb])$$,
    'a running job made retryable keeps the new fields');
SELECT is((SELECT count(*) FROM qel.scheduled_jobs WHERE id = (SELECT id FROM placed WHERE state = 'running')),
          1::bigint, 'a running job made retryable moves to qel.scheduled_jobs');
SELECT is((SELECT count(*) FROM qel.jobs_hot WHERE id = (SELECT id FROM placed WHERE state = 'running')),
          0::bigint, 'and leaves qel.jobs_hot');
UPDATE qel.jobs SET priority = 4, progress = '{"done":3}' WHERE id = (SELECT id FROM minimal);
SELECT results_eq(
    $$SELECT priority, progress, created_at = now() FROM qel.jobs_hot WHERE id = (SELECT id FROM minimal)$$,
    $$VALUES (4::smallint, '{"done":3}'::jsonb, TRUE)$$,
    'an update within one table keeps the other columns');

-- The update is guarded by what was read: a row whose run lease or callback
-- id no longer matches is not replaced.
CREATE FUNCTION pg_temp.update_with_stale_lease(job BIGINT) RETURNS BIGINT LANGUAGE plpgsql AS $$
DECLARE n BIGINT;
BEGIN
    -- Two updates of the same view row in one statement: both read the same
    -- version; the first bumps the lease, so the second must find nothing.
    WITH upd AS (
        UPDATE qel.jobs AS j SET run_lease = j.run_lease + 1
        FROM (VALUES (1), (2)) AS twice (n)
        WHERE j.id = job RETURNING j.id)
    SELECT count(*) INTO n FROM upd;
    RETURN n;
END $$;
SELECT is(pg_temp.update_with_stale_lease((SELECT id FROM minimal)), 1::bigint,
          'of two updates of one version only the first takes effect');
SELECT is((SELECT run_lease FROM qel.jobs WHERE id = (SELECT id FROM minimal)), 1::bigint,
          'the second update did not apply on top of the first');

-- Deletes go to the table the state selects.
SELECT results_eq(
    $$WITH d AS (DELETE FROM qel.jobs WHERE id IN (SELECT id FROM placed WHERE state IN ('retryable', 'completed'))
                 RETURNING id) SELECT count(*) FROM d$$,
    $$VALUES (2::bigint)$$, 'a delete through the view reports each removed row');
SELECT is((SELECT count(*) FROM qel.jobs WHERE id IN (SELECT id FROM placed WHERE state IN ('retryable', 'completed'))),
          0::bigint, 'deleted jobs are gone from both tables');
SELECT results_eq(
    $$WITH d AS (DELETE FROM qel.jobs WHERE id = -1 RETURNING id) SELECT count(*) FROM d$$,
    $$VALUES (0::bigint)$$, 'deleting a missing id removes nothing');

-- Table rules: each refusal names its constraint.
SELECT is(pg_temp.failure_of(stmt), expected, name)
FROM (VALUES
    ('priority 5', $$INSERT INTO qel.jobs (kind, priority) VALUES ('k', 5)$$,
     '23514 jobs_hot_priority_in_range'),
    ('max_attempts 0', $$INSERT INTO qel.jobs (kind, max_attempts) VALUES ('k', 0)$$,
     '23514 jobs_hot_max_attempts_range'),
    ('queue of 201 characters', $$INSERT INTO qel.jobs (kind, queue) VALUES ('k', repeat('q', 201))$$,
     '23514 jobs_hot_queue_name_length'),
    ('kind of 201 characters', $$INSERT INTO qel.jobs (kind) VALUES (repeat('k', 201))$$,
     '23514 jobs_hot_kind_length'),
    ('21 tags', $$INSERT INTO qel.jobs (kind, tags) VALUES ('k', array_fill('t'::text, ARRAY[21]))$$,
     '23514 jobs_hot_tags_count'),
    ('retryable with priority 0', $$INSERT INTO qel.jobs (kind, state, priority) VALUES ('k', 'retryable', 0)$$,
     '23514 scheduled_jobs_priority_in_range'),
    ('scheduled with a long queue', $$INSERT INTO qel.jobs (kind, state, queue) VALUES ('k', 'scheduled', repeat('q', 201))$$,
     '23514 scheduled_jobs_queue_name_length'),
    ('scheduled row in the hot table', $$INSERT INTO qel.jobs_hot (kind, state) VALUES ('k', 'scheduled')$$,
     '23514 jobs_hot_state_check'),
    ('available row in the scheduled table', $$INSERT INTO qel.scheduled_jobs (kind, state) VALUES ('k', 'available')$$,
     '23514 scheduled_jobs_state_check'),
    ('every limit at its bound, due at once', $$INSERT INTO qel.jobs (kind, queue, priority, max_attempts, tags) VALUES
        (repeat('k', 200), repeat('q', 200), 4, 1000, array_fill('t'::text, ARRAY[20]))$$,
     'no error')
) AS cases (name, stmt, expected);

-- A callback id names at most one hot job.
INSERT INTO qel.jobs (kind, state, callback_id) VALUES ('hook', 'waiting_external', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11');
SELECT is(pg_temp.failure_of($$INSERT INTO qel.jobs (kind, state, callback_id)
                               VALUES ('hook', 'running', 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11')$$),
          '23505 idx_qel_jobs_hot_callback_id', 'a second hot job with the same callback id is refused');

-- Operator state of a queue.
INSERT INTO qel.queue_meta (queue) VALUES ('mail');
SELECT results_eq('SELECT paused, paused_at, paused_by, enqueue_shards FROM qel.queue_meta',
                  'VALUES (FALSE, NULL::timestamptz, NULL::text, 1::smallint)',
                  'a touched queue starts unpaused with one enqueue shard');
SELECT is(pg_temp.failure_of(format('UPDATE qel.queue_meta SET enqueue_shards = %s', shards)), expected,
          'enqueue_shards ' || shards)
FROM (VALUES (0, '23514 queue_meta_enqueue_shards_range'), (65, '23514 queue_meta_enqueue_shards_range'),
             (64, 'no error')) AS cases (shards, expected);

SELECT * FROM finish();
ROLLBACK;

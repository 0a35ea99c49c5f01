-- Admin caches: which writes mark keys dirty, and that the targeted recompute
-- and the full refresh leave the caches equal to the job tables.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(30);

-- What the caches must hold, computed from the job tables.
CREATE TEMP VIEW truth_queue_states AS
    SELECT queue,
           count(*) FILTER (WHERE state = 'scheduled')        AS scheduled,
           count(*) FILTER (WHERE state = 'available')        AS available,
           count(*) FILTER (WHERE state = 'running')          AS running,
           count(*) FILTER (WHERE state = 'completed')        AS completed,
           count(*) FILTER (WHERE state = 'retryable')        AS retryable,
           count(*) FILTER (WHERE state = 'failed')           AS failed,
           count(*) FILTER (WHERE state = 'cancelled')        AS cancelled,
           count(*) FILTER (WHERE state = 'waiting_external') AS waiting_external
    FROM (SELECT queue, state FROM qel.jobs_hot UNION ALL SELECT queue, state FROM qel.scheduled_jobs) AS j
    GROUP BY queue;
CREATE TEMP VIEW truth_kinds AS
    SELECT kind, count(*) AS ref_count
    FROM (SELECT kind FROM qel.jobs_hot UNION ALL SELECT kind FROM qel.scheduled_jobs) AS j GROUP BY kind;
CREATE TEMP VIEW truth_queues AS
    SELECT queue, count(*) AS ref_count
    FROM (SELECT queue FROM qel.jobs_hot UNION ALL SELECT queue FROM qel.scheduled_jobs) AS j GROUP BY queue;

CREATE FUNCTION pg_temp.caches_exact(what TEXT) RETURNS SETOF TEXT LANGUAGE plpgsql AS $$
BEGIN
    RETURN NEXT set_eq('SELECT * FROM qel.queue_state_counts', 'SELECT * FROM truth_queue_states',
                       what || ': queue state counts match the jobs');
    RETURN NEXT set_eq('SELECT * FROM qel.job_kind_catalog', 'SELECT * FROM truth_kinds',
                       what || ': kind catalog matches the jobs');
    RETURN NEXT set_eq('SELECT * FROM qel.job_queue_catalog', 'SELECT * FROM truth_queues',
                       what || ': queue catalog matches the jobs');
END $$;
CREATE FUNCTION pg_temp.dirty() RETURNS TEXT LANGUAGE sql AS $$
    SELECT coalesce((SELECT string_agg(queue, ',' ORDER BY queue) FROM qel.admin_dirty_queues), '')
        || ' | ' ||
        coalesce((SELECT string_agg(kind, ',' ORDER BY kind) FROM qel.admin_dirty_kinds), '')
$$;

-- Inserts mark their queues and kinds, once each, and leave the caches alone.
INSERT INTO qel.jobs (kind, queue, state, run_at) VALUES
    ('k1', 'a', 'available', now()),
    ('k1', 'a', 'available', now()),
    ('k2', 'a', 'retryable', now() + interval '1 minute'),
    ('k1', 'b', 'available', now());
SELECT is(pg_temp.dirty(), 'a,b | k1,k2', 'an insert marks its distinct queues and kinds');
SELECT is((SELECT count(*) FROM qel.queue_state_counts), 0::bigint, 'marking does not touch the caches');
SELECT is(qel.recompute_dirty_admin_metadata(), 4, 'the recompute reports each key it processed');
SELECT pg_temp.caches_exact('after the first recompute');
SELECT is(pg_temp.dirty(), ' | ', 'the recompute drains the dirty keys');

-- Writes that change neither queue, kind nor state mark nothing.
UPDATE qel.jobs_hot SET heartbeat_at = now(), progress = '{"p":1}';
UPDATE qel.scheduled_jobs SET metadata = '{"m":1}';
SELECT is(pg_temp.dirty(), ' | ', 'heartbeat, progress and metadata writes mark nothing');

-- A queue change marks the old and the new queue, not the kind.
UPDATE qel.jobs_hot SET queue = 'b' WHERE id = (SELECT min(id) FROM qel.jobs_hot WHERE queue = 'a');
SELECT is(pg_temp.dirty(), 'a,b | ', 'a queue change marks both queues');
SELECT is(qel.recompute_dirty_admin_metadata(), 2, 'two keys recomputed');
SELECT results_eq('SELECT queue, available FROM qel.queue_state_counts ORDER BY queue',
                  $$VALUES ('a', 1::bigint), ('b', 2::bigint)$$,
                  'the recompute lowers the old queue and raises the new one');

-- A state change marks the queue; a kind change marks both kinds.
UPDATE qel.jobs_hot SET state = 'running' WHERE queue = 'b';
SELECT is(pg_temp.dirty(), 'b | ', 'a state change marks the queue only');
UPDATE qel.jobs_hot SET kind = 'k3' WHERE queue = 'b';
SELECT is(pg_temp.dirty(), 'b | k1,k3', 'a kind change marks the old and the new kind');
SELECT is(qel.recompute_dirty_admin_metadata(), 3, 'three keys recomputed');
SELECT pg_temp.caches_exact('after state and kind changes');

-- Moves between the tables through the view, and direct inserts, mark too.
UPDATE qel.jobs SET state = 'available', run_at = now() WHERE state = 'retryable';
INSERT INTO qel.scheduled_jobs (kind, queue) VALUES ('k4', 'c');
SELECT is(pg_temp.dirty(), 'a,c | k2,k4', 'view moves and direct inserts mark their keys');

-- Deleting the last jobs of a queue and a kind removes their cache rows.
DELETE FROM qel.jobs WHERE queue = 'b';
SELECT is(qel.recompute_dirty_admin_metadata(), 6, 'six keys recomputed');
SELECT pg_temp.caches_exact('after deletes');
SELECT results_eq(
    $$SELECT (SELECT count(*) FROM qel.queue_state_counts WHERE queue = 'b'),
             (SELECT count(*) FROM qel.job_queue_catalog WHERE queue = 'b'),
             (SELECT count(*) FROM qel.job_kind_catalog WHERE kind = 'k3')$$,
    $$VALUES (0::bigint, 0::bigint, 0::bigint)$$,
    'an emptied queue and kind keep no cache rows');

-- The batch size bounds each sort of key; the oldest marks go first.
INSERT INTO qel.admin_dirty_queues (queue, touched_at) VALUES
    ('q2', now() - interval '2 minutes'), ('q1', now() - interval '3 minutes'), ('q3', now() - interval '1 minute');
INSERT INTO qel.admin_dirty_kinds (kind, touched_at) VALUES
    ('x2', now() - interval '1 minute'), ('x1', now() - interval '2 minutes');
SELECT is(qel.recompute_dirty_admin_metadata(1), 2, 'a batch of 1 processes one queue and one kind');
SELECT is(pg_temp.dirty(), 'q2,q3 | x2', 'the oldest queue and kind were taken');

-- The full refresh rebuilds everything and drops rows of keys without jobs,
-- whatever counts they held.
INSERT INTO qel.queue_state_counts (queue, failed) VALUES ('ghost', 5);
INSERT INTO qel.queue_state_counts (queue) VALUES ('zero');
UPDATE qel.queue_state_counts SET available = 99, cancelled = 3 WHERE queue = 'a';
INSERT INTO qel.job_kind_catalog (kind, ref_count) VALUES ('ghost', 7);
INSERT INTO qel.job_queue_catalog (queue, ref_count) VALUES ('ghost', 7);
UPDATE qel.job_kind_catalog SET ref_count = 0 WHERE kind = 'k1';
SELECT lives_ok('SELECT qel.refresh_admin_metadata()', 'the full refresh runs');
SELECT pg_temp.caches_exact('after the full refresh');
SELECT is(pg_temp.dirty(), ' | ', 'the full refresh clears the dirty keys');

SELECT * FROM finish();
ROLLBACK;

-- Producers writing through the compatibility layer while queue storage is
-- active: inserts land in the ready ring or the deferred table, everything
-- else is refused.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(25);
\ir ../fixtures/worker.sql
\ir fixtures/queue_storage.sql
SELECT pg_temp.enter_queue_storage() \g /dev/null

-- Canonical rows are no longer part of the view.
INSERT INTO qel.jobs_hot (kind) VALUES ('draining');
SELECT is((SELECT count(*) FROM qel.jobs), 0::bigint, 'the view ignores canonical jobs in queue storage');

-- An insert through the view becomes a ready row and returns its id.
CREATE TEMP TABLE via_view ON COMMIT DROP AS
    WITH ins AS (INSERT INTO qel.jobs (kind, queue, args, metadata, tags)
                 VALUES ('mail', 'outbox', '{"to": "a"}', '{"m": 1}', ARRAY['x', 'y'])
                 RETURNING *)
    SELECT * FROM ins;
SELECT results_eq(
    $$SELECT kind, queue, state::text, priority, attempt, max_attempts, run_lease, errors,
             metadata, tags, created_at IS NOT NULL
      FROM via_view$$,
    $$VALUES ('mail', 'outbox', 'available', 2::smallint, 0::smallint, 25::smallint, 0::bigint,
              '{}'::jsonb[], '{"m": 1}'::jsonb, ARRAY['x', 'y'], TRUE)$$,
    'INSERT ... RETURNING shows the job as written');
SELECT results_eq(
    $$SELECT r.kind, r.queue, r.args, r.priority, r.attempt, r.run_lease, r.enqueue_shard, r.payload
      FROM qel.ready_entries AS r WHERE r.job_id = (SELECT id FROM via_view)$$,
    $$VALUES ('mail', 'outbox', '{"to": "a"}'::jsonb, 2::smallint, 0::smallint, 0::bigint, 0::smallint,
              '{"metadata": {"m": 1}, "tags": ["x", "y"], "errors": [], "progress": null}'::jsonb)$$,
    'the job is a ready row with its payload');
SELECT results_eq(
    $$SELECT s.first_lane_seq, s.next_lane_seq
      FROM qel.ready_segments AS s JOIN qel.ready_entries AS r
        ON (s.ready_slot, s.ready_generation, s.queue, s.priority, s.enqueue_shard)
         = (r.ready_slot, r.ready_generation, r.queue, r.priority, r.enqueue_shard)
      WHERE r.job_id = (SELECT id FROM via_view)$$,
    $$SELECT lane_seq, lane_seq + 1 FROM qel.ready_entries WHERE job_id = (SELECT id FROM via_view)$$,
    'the ready row is covered by a segment of its own');
SELECT is(qel_test.lane_end('qel', 'outbox'), 2::bigint, 'the lane handed out one lane sequence');
SELECT results_eq(
    $$SELECT id, kind, state::text, args, metadata, tags, errors FROM qel.jobs$$,
    $$SELECT id, 'mail', 'available', '{"to": "a"}'::jsonb, '{"m": 1}'::jsonb, ARRAY['x', 'y'],
             NULL::jsonb[] FROM via_view$$,
    'the view shows the waiting job');

-- Deferred states go to the deferred table.
CREATE TEMP TABLE deferred ON COMMIT DROP AS
    SELECT * FROM qel.insert_job_compat('report', 'outbox', '{}', 'scheduled', 1::smallint,
                                        3::smallint, now() + interval '1 day');
SELECT results_eq(
    $$SELECT d.state::text, d.priority, d.max_attempts, d.run_at = now() + interval '1 day', d.attempt
      FROM qel.deferred_jobs AS d WHERE d.job_id = (SELECT id FROM deferred)$$,
    $$VALUES ('scheduled', 1::smallint, 3::smallint, TRUE, 0::smallint)$$,
    'a scheduled job is a deferred row');
SELECT is((SELECT state::text FROM qel.jobs WHERE id = (SELECT id FROM deferred)), 'scheduled',
          'the view shows the scheduled job');

-- Producer-only fields: anything a worker owns is refused.
CREATE TEMP TABLE refused_view_inserts (stmt TEXT, message TEXT) ON COMMIT DROP;
INSERT INTO refused_view_inserts VALUES
    ($$INSERT INTO qel.jobs (kind, state) VALUES ('k', 'running')$$,
     'qel.jobs compatibility inserts only support available, scheduled, or retryable while queue_storage is active'),
    ($$INSERT INTO qel.jobs (kind, state) VALUES ('k', 'completed')$$,
     'qel.jobs compatibility inserts only support available, scheduled, or retryable while queue_storage is active'),
    ($$INSERT INTO qel.jobs (kind, created_at) VALUES ('k', now())$$,
     'qel.jobs compatibility inserts only support producer-style fields while queue_storage is active'),
    ($$INSERT INTO qel.jobs (id, kind) VALUES (99, 'k')$$,
     'qel.jobs compatibility inserts only support producer-style fields while queue_storage is active'),
    ($$INSERT INTO qel.jobs (kind, attempt) VALUES ('k', 1)$$,
     'qel.jobs compatibility inserts only support producer-style fields while queue_storage is active'),
    ($$INSERT INTO qel.jobs (kind, progress) VALUES ('k', '{}')$$,
     'qel.jobs compatibility inserts only support producer-style fields while queue_storage is active'),
    ($$UPDATE qel.jobs SET priority = 1$$,
     'UPDATE qel.jobs is not supported while queue_storage is active; use Qel admin/runtime APIs');
SELECT throws_ok(stmt, '0A000', message, left(stmt, 60) || ' is refused') FROM refused_view_inserts;
SELECT throws_ok($$SELECT qel.insert_job_compat('k', p_state => 'running')$$, '22023',
                 'queue storage does not support initial state running',
                 'insert_job_compat refuses a running job');
SELECT throws_ok($$SELECT qel.insert_job_compat('k', p_priority => 5::smallint)$$, '23514',
                 'priority must be between 1 and 4', 'the producer checks hold in queue storage');
SELECT is((SELECT count(*) FROM qel.ready_entries) + (SELECT count(*) FROM qel.deferred_jobs),
          2::bigint, 'refused writes left nothing behind');

-- A unique key held by a waiting job refuses a second job with that key.
SELECT lives_ok($$SELECT qel.insert_job_compat('once', 'outbox', p_unique_key => '\x01',
                                                p_unique_states => B'01000000')$$,
                'the first job with a unique key is accepted');
SELECT throws_ok($$SELECT qel.insert_job_compat('once', 'outbox', p_unique_key => '\x01',
                                                 p_unique_states => B'01000000')$$,
                 '23505', NULL, 'the second job with the key is refused');
SELECT results_eq(
    $$SELECT (SELECT count(*) FROM qel.ready_entries WHERE kind = 'once'),
             (SELECT count(*) FROM qel.job_unique_claims WHERE unique_key = '\x01')$$,
    $$VALUES (1::bigint, 1::bigint)$$,
    'one ready row and one claim for the key');
SELECT is((SELECT unique_states FROM qel.jobs WHERE kind = 'once'), B'01000000',
          'the view shows the unique states as a mask');

-- The ordering key picks the enqueue shard: the same key, the same shard;
-- with one shard every key lands in shard 0.
INSERT INTO qel.queue_meta (queue, enqueue_shards) VALUES ('sharded', 4);
CREATE TEMP TABLE keyed ON COMMIT DROP AS
    SELECT k.n, k.queue, j.id
    FROM (VALUES (1, 'sharded', 'abc'::bytea), (2, 'sharded', 'abc'), (3, 'sharded', 'order-17'),
                 (4, 'sharded', ''), (5, 'single', 'order-17')) AS k(n, queue, key)
    CROSS JOIN LATERAL qel.insert_job_compat('s', k.queue, p_ordering_key => k.key) AS j;
SELECT results_eq(
    $$SELECT r.enqueue_shard FROM keyed JOIN qel.ready_entries AS r ON r.job_id = keyed.id ORDER BY keyed.n$$,
    $$VALUES (1::smallint), (1::smallint), (2::smallint), (1::smallint), (0::smallint)$$,
    'the ordering key decides the shard');
SELECT is(qel_test.lane_end('qel', 'sharded', 2::smallint, 1::smallint), 4::bigint,
          'jobs of one key share a lane');

-- A queue name longer than a notification channel may be still takes jobs.
SELECT lives_ok(format($$SELECT qel.insert_job_compat('k', %L)$$, repeat('q', 150) || 'é'),
                'a job for a queue with a long name is accepted');

SELECT * FROM finish();
ROLLBACK;

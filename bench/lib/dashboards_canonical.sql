-- Fills the canonical tables with :rows jobs in the dashboard benchmark's
-- mix, over 20 queues and 50 kinds, straight into the base tables (never
-- through qel.jobs): 60% completed, 15% available, 10% scheduled or
-- retryable, 5% failed (half of them also dead-lettered), 5% cancelled and
-- 5% running or waiting for a callback. Jobs are created over the last
-- three hours in id order.
\set ON_ERROR_STOP 1
CREATE TEMP TABLE bench_jobs AS
SELECT g AS id, 'queue_' || (g % 20) AS queue, 'kind_' || (g % 50) AS kind,
       (ARRAY['completed', 'completed', 'completed', 'completed', 'completed', 'completed', 'completed', 'completed',
              'completed', 'completed', 'completed', 'completed', 'completed', 'completed', 'completed', 'completed',
              'completed', 'completed', 'completed', 'completed', 'completed', 'completed', 'completed', 'completed',
              'available', 'available', 'available', 'available', 'available', 'available',
              'scheduled', 'scheduled', 'retryable', 'retryable', 'failed', 'failed', 'cancelled', 'cancelled',
              'running', 'waiting_external'])[1 + (g / 20) % 40]::qel.job_state AS state,
       (g / 20) % 40 = 35 AS dead,
       now() - interval '3 hours' * ((:rows - g)::float8 / :rows) AS created_at
FROM generate_series(1, :rows) AS g;

INSERT INTO qel.jobs_hot (id, kind, queue, args, state, priority, attempt, run_at, attempted_at, finalized_at,
                          created_at, metadata, tags)
SELECT id, kind, queue, jsonb_build_object('n', id), state, 1 + id % 4,
       CASE WHEN state = 'available' THEN 0 ELSE 1 END, created_at,
       CASE WHEN state <> 'available' THEN created_at + interval '10 seconds' END,
       CASE WHEN state IN ('completed', 'failed', 'cancelled') THEN created_at + interval '1 minute' END,
       created_at, '{"source": "bench"}', ARRAY['bench']
FROM bench_jobs WHERE state NOT IN ('scheduled', 'retryable') ORDER BY id;
INSERT INTO qel.scheduled_jobs (id, kind, queue, args, state, priority, attempt, run_at, created_at, metadata, tags)
SELECT id, kind, queue, jsonb_build_object('n', id), state, 1 + id % 4, CASE WHEN state = 'retryable' THEN 1 ELSE 0 END,
       now() + interval '1 day', created_at, '{"source": "bench"}', ARRAY['bench']
FROM bench_jobs WHERE state IN ('scheduled', 'retryable') ORDER BY id;
INSERT INTO qel.dlq_entries (job_id, kind, queue, args, priority, attempt, run_lease, max_attempts, run_at,
                             attempted_at, finalized_at, created_at, dlq_reason, dlq_at, original_run_lease)
SELECT id, kind, queue, jsonb_build_object('n', id), 2, 25, 25, 25, created_at, created_at,
       created_at + interval '1 minute', created_at, 'max_attempts_exceeded', created_at + interval '1 minute', 25
FROM bench_jobs WHERE dead;
SELECT setval('qel.jobs_id_seq', :rows + 1) \g /dev/null

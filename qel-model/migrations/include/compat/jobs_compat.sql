-- Every job as a canonical row, from whichever engine routing names.
--
-- In queue storage a job leaves traces in several tables at once (its ready
-- row stays behind a claim, a claimed attempt may exist only as a receipt
-- until the worker writes a lease, a finished attempt keeps its ready row),
-- so every trace becomes a candidate and one row per job is chosen the way a
-- lookup by id chooses it: highest run lease, then latest activity, then the
-- more advanced state, then the later source.
--
-- Leases and claims carry the effective (aged) priority of the claim, ready
-- rows the priority of their lane; a lease, claim or terminal row therefore
-- finds its ready row by slot, generation, queue, shard, lane position and
-- job id, never by priority.
CREATE OR REPLACE FUNCTION qel.jobs_compat()
RETURNS TABLE (
    id                   BIGINT,
    kind                 TEXT,
    queue                TEXT,
    args                 JSONB,
    state                qel.job_state,
    priority             SMALLINT,
    attempt              SMALLINT,
    max_attempts         SMALLINT,
    run_at               TIMESTAMPTZ,
    heartbeat_at         TIMESTAMPTZ,
    deadline_at          TIMESTAMPTZ,
    attempted_at         TIMESTAMPTZ,
    finalized_at         TIMESTAMPTZ,
    created_at           TIMESTAMPTZ,
    errors               JSONB[],
    metadata             JSONB,
    tags                 TEXT[],
    unique_key           BYTEA,
    unique_states        BIT(8),
    callback_id          UUID,
    callback_timeout_at  TIMESTAMPTZ,
    callback_filter      TEXT,
    callback_on_complete TEXT,
    callback_on_fail     TEXT,
    callback_transform   TEXT,
    run_lease            BIGINT,
    progress             JSONB)
LANGUAGE plpgsql
STABLE
SET search_path = pg_catalog, qel, public
-- Its statement over a substrate reads every job: compiling that plan takes
-- seconds and never pays off.
SET jit = off
AS $fn$
#variable_conflict use_column
DECLARE
    v_schema TEXT := qel.active_queue_storage_schema();
BEGIN
    IF v_schema IS NULL THEN
        RETURN QUERY
            SELECT h.id, h.kind, h.queue, h.args, h.state, h.priority, h.attempt,
                   h.max_attempts, h.run_at, h.heartbeat_at, h.deadline_at,
                   h.attempted_at, h.finalized_at, h.created_at, h.errors,
                   h.metadata, h.tags, h.unique_key, h.unique_states,
                   h.callback_id, h.callback_timeout_at, h.callback_filter,
                   h.callback_on_complete, h.callback_on_fail,
                   h.callback_transform, h.run_lease, h.progress
            FROM qel.jobs_hot AS h
            UNION ALL
            SELECT s.id, s.kind, s.queue, s.args, s.state, s.priority, s.attempt,
                   s.max_attempts, s.run_at, s.heartbeat_at, s.deadline_at,
                   s.attempted_at, s.finalized_at, s.created_at, s.errors,
                   s.metadata, s.tags, s.unique_key, s.unique_states,
                   s.callback_id, s.callback_timeout_at, s.callback_filter,
                   s.callback_on_complete, s.callback_on_fail,
                   s.callback_transform, s.run_lease, s.progress
            FROM qel.scheduled_jobs AS s;
        RETURN;
    END IF;

    RETURN QUERY EXECUTE format($sql$
WITH lanes AS MATERIALIZED (
    SELECT heads.queue, heads.priority, heads.enqueue_shard,
           CASE WHEN heads.seq_name IS NULL THEN heads.claim_seq
                ELSE %1$I.sequence_next_value(heads.seq_name) END AS claim_cursor
    FROM %1$I.queue_claim_heads AS heads
),
candidates AS (
    -- Waiting ready rows: at or after the lane's claim cursor, not tombstoned.
    SELECT 1 AS source, ready.job_id, ready.kind, ready.queue, ready.args,
           'available'::qel.job_state AS state, ready.priority, ready.attempt,
           ready.max_attempts, ready.run_at, NULL::timestamptz AS heartbeat_at,
           NULL::timestamptz AS deadline_at, ready.attempted_at,
           NULL::timestamptz AS finalized_at, ready.created_at,
           COALESCE(ready.payload, '{}'::jsonb) AS payload, ready.unique_key,
           ready.unique_states, NULL::uuid AS callback_id,
           NULL::timestamptz AS callback_timeout_at, NULL::text AS callback_filter,
           NULL::text AS callback_on_complete, NULL::text AS callback_on_fail,
           NULL::text AS callback_transform, ready.run_lease,
           NULL::jsonb AS attempt_progress, NULL::jsonb AS callback_result
    FROM %1$I.ready_entries AS ready
    JOIN lanes
      ON lanes.queue = ready.queue
     AND lanes.priority = ready.priority
     AND lanes.enqueue_shard = ready.enqueue_shard
    WHERE ready.lane_seq >= lanes.claim_cursor
      AND NOT EXISTS (
          SELECT 1 FROM %1$I.ready_tombstones AS tomb
          WHERE tomb.ready_slot = ready.ready_slot
            AND tomb.ready_generation = ready.ready_generation
            AND tomb.queue = ready.queue
            AND tomb.priority = ready.priority
            AND tomb.enqueue_shard = ready.enqueue_shard
            AND tomb.lane_seq = ready.lane_seq)

    UNION ALL
    SELECT 2, deferred.job_id, deferred.kind, deferred.queue, deferred.args,
           deferred.state, deferred.priority, deferred.attempt,
           deferred.max_attempts, deferred.run_at, NULL, NULL,
           deferred.attempted_at, deferred.finalized_at, deferred.created_at,
           COALESCE(deferred.payload, '{}'::jsonb), deferred.unique_key,
           deferred.unique_states, NULL, NULL, NULL, NULL, NULL, NULL,
           deferred.run_lease, NULL, NULL
    FROM %1$I.deferred_jobs AS deferred

    UNION ALL
    -- Running and waiting attempts with a materialised lease.
    SELECT 3, lease.job_id, ready.kind, ready.queue, ready.args, lease.state,
           lease.priority, lease.attempt, lease.max_attempts, ready.run_at,
           COALESCE(attempt.heartbeat_at, lease.heartbeat_at), lease.deadline_at,
           lease.attempted_at, NULL, ready.created_at,
           COALESCE(ready.payload, '{}'::jsonb), ready.unique_key,
           ready.unique_states, lease.callback_id, lease.callback_timeout_at,
           attempt.callback_filter, attempt.callback_on_complete,
           attempt.callback_on_fail, attempt.callback_transform,
           lease.run_lease, attempt.progress, attempt.callback_result
    FROM %1$I.leases AS lease
    JOIN %1$I.ready_entries AS ready
      ON ready.ready_slot = lease.ready_slot
     AND ready.ready_generation = lease.ready_generation
     AND ready.queue = lease.queue
     AND ready.enqueue_shard = lease.enqueue_shard
     AND ready.lane_seq = lease.lane_seq
     AND ready.job_id = lease.job_id
    LEFT JOIN %1$I.attempt_state AS attempt
      ON attempt.job_id = lease.job_id
     AND attempt.run_lease = lease.run_lease

    UNION ALL
    -- Attempts held only by an open receipt claim (no lease written yet).
    SELECT 4, claims.job_id, ready.kind, ready.queue, ready.args,
           'running'::qel.job_state, claims.priority, claims.attempt,
           claims.max_attempts, ready.run_at, attempt.heartbeat_at,
           claims.deadline_at, claims.claimed_at, NULL, ready.created_at,
           COALESCE(ready.payload, '{}'::jsonb), ready.unique_key,
           ready.unique_states, NULL, NULL, attempt.callback_filter,
           attempt.callback_on_complete, attempt.callback_on_fail,
           attempt.callback_transform, claims.run_lease, attempt.progress,
           attempt.callback_result
    FROM %1$I.lease_claims AS claims
    JOIN %1$I.ready_entries AS ready
      ON ready.ready_slot = claims.ready_slot
     AND ready.ready_generation = claims.ready_generation
     AND ready.queue = claims.queue
     AND ready.enqueue_shard = claims.enqueue_shard
     AND ready.lane_seq = claims.lane_seq
     AND ready.job_id = claims.job_id
    LEFT JOIN %1$I.attempt_state AS attempt
      ON attempt.job_id = claims.job_id
     AND attempt.run_lease = claims.run_lease
    WHERE claims.closed_at IS NULL
      AND NOT EXISTS (SELECT 1 FROM %1$I.lease_claim_closures AS closures
                      WHERE closures.claim_slot = claims.claim_slot
                        AND closures.job_id = claims.job_id
                        AND closures.run_lease = claims.run_lease)
      AND NOT EXISTS (SELECT 1 FROM %1$I.lease_claim_closure_batches AS closure_batches
                      WHERE closure_batches.receipt_ranges @> claims.receipt_id)
      AND NOT EXISTS (SELECT 1 FROM %1$I.done_entries AS done
                      WHERE done.job_id = claims.job_id AND done.run_lease = claims.run_lease)
      AND NOT EXISTS (SELECT 1 FROM %1$I.deferred_jobs AS deferred
                      WHERE deferred.job_id = claims.job_id AND deferred.run_lease = claims.run_lease)
      AND NOT EXISTS (SELECT 1 FROM %1$I.dlq_entries AS dlq
                      WHERE dlq.job_id = claims.job_id AND dlq.run_lease = claims.run_lease)
      AND NOT EXISTS (SELECT 1 FROM %1$I.leases AS lease
                      WHERE lease.job_id = claims.job_id AND lease.run_lease = claims.run_lease)

    UNION ALL
    -- Attempts held only by an open item of a compact claim batch.
    SELECT 5, items.job_id, ready.kind, ready.queue, ready.args,
           'running'::qel.job_state, claim_batches.priority, items.attempt,
           items.max_attempts, ready.run_at, attempt.heartbeat_at,
           claim_batches.deadline_at, claim_batches.claimed_at, NULL,
           ready.created_at, COALESCE(ready.payload, '{}'::jsonb),
           ready.unique_key, ready.unique_states, NULL, NULL,
           attempt.callback_filter, attempt.callback_on_complete,
           attempt.callback_on_fail, attempt.callback_transform,
           items.run_lease, attempt.progress, attempt.callback_result
    FROM %1$I.lease_claim_batches AS claim_batches
    CROSS JOIN LATERAL unnest(claim_batches.job_ids, claim_batches.run_leases,
                              claim_batches.receipt_ids, claim_batches.lane_seqs,
                              claim_batches.attempts, claim_batches.max_attempts)
         AS items(job_id, run_lease, receipt_id, lane_seq, attempt, max_attempts)
    JOIN %1$I.ready_entries AS ready
      ON ready.ready_slot = claim_batches.ready_slot
     AND ready.ready_generation = claim_batches.ready_generation
     AND ready.queue = claim_batches.queue
     AND ready.enqueue_shard = claim_batches.enqueue_shard
     AND ready.lane_seq = items.lane_seq
     AND ready.job_id = items.job_id
    LEFT JOIN %1$I.attempt_state AS attempt
      ON attempt.job_id = items.job_id
     AND attempt.run_lease = items.run_lease
    WHERE NOT EXISTS (SELECT 1 FROM %1$I.lease_claim_closures AS closures
                      WHERE closures.claim_slot = claim_batches.claim_slot
                        AND closures.job_id = items.job_id
                        AND closures.run_lease = items.run_lease)
      AND NOT EXISTS (SELECT 1 FROM %1$I.lease_claim_closure_batches AS closure_batches
                      WHERE closure_batches.claim_slot = claim_batches.claim_slot
                        AND closure_batches.receipt_ranges @> items.receipt_id)
      AND NOT EXISTS (SELECT 1 FROM %1$I.leases AS lease
                      WHERE lease.job_id = items.job_id AND lease.run_lease = items.run_lease)
      AND NOT EXISTS (SELECT 1 FROM %1$I.done_entries AS done
                      WHERE done.job_id = items.job_id AND done.run_lease = items.run_lease)
      AND NOT EXISTS (SELECT 1 FROM %1$I.deferred_jobs AS deferred
                      WHERE deferred.job_id = items.job_id AND deferred.run_lease = items.run_lease)
      AND NOT EXISTS (SELECT 1 FROM %1$I.dlq_entries AS dlq
                      WHERE dlq.job_id = items.job_id AND dlq.run_lease = items.run_lease)

    UNION ALL
    -- Terminal rows; narrow rows borrow their wide columns from the ready row.
    SELECT 6, done.job_id, done.kind, done.queue,
           COALESCE(done.args, ready.args, '{}'::jsonb), done.state, done.priority,
           done.attempt, COALESCE(done.max_attempts, ready.max_attempts, 25::smallint),
           COALESCE(done.run_at, ready.run_at, done.finalized_at), NULL, NULL,
           COALESCE(done.attempted_at, ready.attempted_at), done.finalized_at,
           COALESCE(done.created_at, ready.created_at, done.finalized_at),
           COALESCE(done.payload, ready.payload, '{}'::jsonb),
           COALESCE(done.unique_key, ready.unique_key),
           COALESCE(done.unique_states, ready.unique_states),
           NULL, NULL, NULL, NULL, NULL, NULL, done.run_lease, NULL, NULL
    FROM %1$I.done_entries AS done
    LEFT JOIN %1$I.ready_entries AS ready
      ON ready.ready_slot = done.ready_slot
     AND ready.ready_generation = done.ready_generation
     AND ready.queue = done.queue
     AND ready.enqueue_shard = done.enqueue_shard
     AND ready.lane_seq = done.lane_seq
     AND ready.job_id = done.job_id

    UNION ALL
    -- Successful receipt completions kept as compact batch history.
    SELECT 7, items.job_id, ready.kind, completions.queue, ready.args,
           'completed'::qel.job_state, completions.priority, items.attempt,
           ready.max_attempts, ready.run_at, NULL, NULL, items.attempted_at,
           completions.finalized_at, ready.created_at,
           COALESCE(ready.payload, '{}'::jsonb), ready.unique_key,
           ready.unique_states, NULL, NULL, NULL, NULL, NULL, NULL,
           items.run_lease, NULL, NULL
    FROM %1$I.receipt_completion_batches AS completions
    CROSS JOIN LATERAL unnest(completions.job_ids, completions.run_leases,
                              completions.lane_seqs, completions.attempts,
                              completions.attempted_ats)
         AS items(job_id, run_lease, lane_seq, attempt, attempted_at)
    JOIN %1$I.ready_entries AS ready
      ON ready.ready_slot = completions.ready_slot
     AND ready.ready_generation = completions.ready_generation
     AND ready.queue = completions.queue
     AND ready.enqueue_shard = completions.enqueue_shard
     AND ready.lane_seq = items.lane_seq
     AND ready.job_id = items.job_id
    WHERE NOT EXISTS (SELECT 1 FROM %1$I.receipt_completion_tombstones AS removed
                      WHERE removed.ready_slot = completions.ready_slot
                        AND removed.ready_generation = completions.ready_generation
                        AND removed.job_id = items.job_id
                        AND removed.run_lease = items.run_lease)

    UNION ALL
    SELECT 8, dlq.job_id, dlq.kind, dlq.queue, dlq.args, dlq.state, dlq.priority,
           dlq.attempt, dlq.max_attempts, dlq.run_at, NULL, NULL,
           dlq.attempted_at, dlq.finalized_at, dlq.created_at,
           COALESCE(dlq.payload, '{}'::jsonb), dlq.unique_key, dlq.unique_states,
           NULL, NULL, NULL, NULL, NULL, NULL, dlq.run_lease, NULL, NULL
    FROM %1$I.dlq_entries AS dlq
)
SELECT DISTINCT ON (c.job_id)
       c.job_id, c.kind, c.queue, c.args, c.state, c.priority, c.attempt,
       c.max_attempts, c.run_at, c.heartbeat_at, c.deadline_at, c.attempted_at,
       c.finalized_at, c.created_at,
       qel.queue_storage_payload_errors(c.payload),
       CASE WHEN c.callback_result IS NULL THEN meta.metadata
            ELSE meta.metadata || jsonb_build_object('_qel_callback_result', c.callback_result)
       END,
       qel.queue_storage_payload_tags(c.payload),
       c.unique_key,
       -- Stored as the text form of the mask; a short text leaves the later
       -- states unclaimed, anything else unreadable reads as no mask.
       CASE WHEN c.unique_states ~ '^[01]{1,8}$'
            THEN rpad(c.unique_states, 8, '0')::bit(8) END,
       c.callback_id, c.callback_timeout_at, c.callback_filter,
       c.callback_on_complete, c.callback_on_fail, c.callback_transform,
       c.run_lease,
       COALESCE(NULLIF(c.attempt_progress, 'null'::jsonb),
                NULLIF(c.payload -> 'progress', 'null'::jsonb))
FROM candidates AS c
CROSS JOIN LATERAL (
    SELECT COALESCE(NULLIF(c.payload -> 'metadata', 'null'::jsonb), '{}'::jsonb) AS metadata
) AS meta
ORDER BY c.job_id,
         c.run_lease DESC,
         COALESCE(c.finalized_at, c.heartbeat_at, c.deadline_at, c.attempted_at, c.run_at) DESC NULLS LAST,
         CASE c.state
             WHEN 'running' THEN 4 WHEN 'waiting_external' THEN 4
             WHEN 'scheduled' THEN 3 WHEN 'retryable' THEN 3
             WHEN 'available' THEN 2
             ELSE 1 END DESC,
         c.source DESC
$sql$, v_schema);
END
$fn$;

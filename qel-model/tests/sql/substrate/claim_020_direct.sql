-- claim_ready_runtime of a direct-mode substrate: the claim writes the lease
-- itself, and any record of the next attempt proves a ready row spent.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(15);
\ir ../fixtures/worker.sql

SELECT qel.install_queue_storage_substrate('qel_direct', 4, 2, 2, FALSE);
UPDATE qel_direct.lease_ring_state SET current_slot = 1, generation = 7 WHERE singleton;

SELECT ok(position('INSERT INTO qel_direct.lease_claims' IN pg_get_functiondef(
              'qel_direct.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) = 0,
          'the direct-mode claim never writes row receipts, so refreshes keep its mode');

------------------------------------------------------------------------------
-- A claim with a deadline.
SELECT qel_test.enqueue('qel_direct', 'mail', 'mail.send', '{"n": 1}', p_count => 2);
CREATE TEMP TABLE direct_claim AS SELECT * FROM qel_test.claim('qel_direct', 'mail', 10, 60);
SELECT results_eq(
    $$SELECT lane_seq, lease_slot, lease_generation, claim_slot, receipt_id, claim_batch_id, claim_batch_index,
             attempt::int, run_lease, priority::int, deadline_at = heartbeat_at + interval '60 seconds',
             attempted_at = heartbeat_at
        FROM direct_claim ORDER BY lane_seq$$,
    $$VALUES (1::bigint, 1, 7::bigint, 0, NULL::bigint, NULL::bigint, NULL::int, 1, 1::bigint, 2, TRUE, TRUE),
             (2, 1, 7, 0, NULL, NULL, NULL, 1, 1, 2, TRUE, TRUE)$$,
    'a direct claim returns the lease position, claim slot 0 and no receipt');
SELECT results_eq(
    $$SELECT lease_slot, lease_generation, ready_slot, ready_generation, job_id, queue, state::text, priority::int,
             attempt::int, run_lease, max_attempts::int, lane_seq, enqueue_shard::int,
             heartbeat_at, deadline_at, attempted_at, callback_id, callback_timeout_at
        FROM qel_direct.leases ORDER BY lane_seq$$,
    $$SELECT lease_slot, lease_generation, ready_slot, ready_generation, job_id, queue, 'running', lane_priority::int,
             attempt::int, run_lease, max_attempts::int, lane_seq, enqueue_shard::int,
             heartbeat_at, deadline_at, attempted_at, NULL::uuid, NULL::timestamptz
        FROM direct_claim ORDER BY lane_seq$$,
    'each claimed row gets a running lease stamped with the claim time and deadline');
SELECT ok(NOT EXISTS (SELECT 1 FROM qel_direct.ready_claim_attempt_batches)
          AND NOT EXISTS (SELECT 1 FROM qel_direct.lease_claims)
          AND NOT EXISTS (SELECT 1 FROM qel_direct.lease_claim_batches),
          'a direct claim writes no attempt batch and no receipt');

SELECT qel_test.enqueue('qel_direct', 'nodeadline');
SELECT results_eq(
    $$SELECT heartbeat_at IS NULL, attempted_at IS NULL, deadline_at IS NULL
        FROM qel_test.claim('qel_direct', 'nodeadline')$$,
    $$VALUES (TRUE, TRUE, TRUE)$$,
    'without a deadline the returned row carries no times');
SELECT ok((SELECT heartbeat_at IS NOT NULL AND attempted_at = heartbeat_at AND deadline_at IS NULL
             FROM qel_direct.leases WHERE queue = 'nodeadline'),
          'while its lease records the claim time');

------------------------------------------------------------------------------
-- Spent evidence: a record of attempt run_lease + 1 anywhere makes the row
-- spent (the claim moves the cursor past it and returns nothing); a record
-- of another attempt does not.
CREATE FUNCTION pg_temp.evidence(p_kind TEXT, p_run_lease BIGINT)
RETURNS TEXT LANGUAGE plpgsql AS $$
DECLARE
    q TEXT := 'ev_' || p_kind || '_' || p_run_lease;
    r qel_direct.ready_entries;
    n INT;
BEGIN
    PERFORM qel_test.enqueue('qel_direct', q, p_count => 1);
    SELECT * INTO r FROM qel_direct.ready_entries WHERE queue = q;
    CASE p_kind
    WHEN 'tombstone' THEN
        IF p_run_lease = 1 THEN PERFORM qel_test.tombstone('qel_direct', r.job_id); END IF;
    WHEN 'lease_claims' THEN
        INSERT INTO qel_direct.lease_claims (claim_slot, job_id, run_lease, ready_slot, ready_generation, queue,
                                             priority, attempt, max_attempts, lane_seq)
        VALUES (0, r.job_id, p_run_lease, r.ready_slot, r.ready_generation, q, 2, 1, 25, r.lane_seq);
    WHEN 'lease_claim_closures' THEN
        INSERT INTO qel_direct.lease_claim_closures (claim_slot, job_id, run_lease, outcome)
        VALUES (0, r.job_id, p_run_lease, 'cancelled');
    WHEN 'receipt_completion_batches' THEN
        INSERT INTO qel_direct.receipt_completion_batches (ready_slot, ready_generation, claim_slot, queue, priority,
            completed_count, job_ids, run_leases, lane_seqs, attempts, attempted_ats)
        VALUES (r.ready_slot, r.ready_generation, 0, q, 2, 2, ARRAY[r.job_id + 1000, r.job_id],
                ARRAY[1, p_run_lease], ARRAY[r.lane_seq + 1, r.lane_seq], ARRAY[1, 1]::smallint[], ARRAY[now(), now()]);
    WHEN 'leases' THEN
        INSERT INTO qel_direct.leases (lease_slot, lease_generation, ready_slot, ready_generation, job_id, queue,
                                       priority, run_lease, lane_seq)
        VALUES (0, 0, r.ready_slot, r.ready_generation, r.job_id, q, 2, p_run_lease, r.lane_seq);
    WHEN 'done_entries' THEN
        INSERT INTO qel_direct.done_entries (ready_slot, ready_generation, job_id, kind, queue, priority, run_lease, lane_seq)
        VALUES (r.ready_slot, r.ready_generation, r.job_id, r.kind, q, 2, p_run_lease, r.lane_seq);
    WHEN 'deferred_jobs' THEN
        INSERT INTO qel_direct.deferred_jobs (job_id, kind, queue, state, priority, run_lease, run_at)
        VALUES (r.job_id, r.kind, q, 'retryable', 2, p_run_lease, now() + interval '1 hour');
    WHEN 'dlq_entries' THEN
        INSERT INTO qel_direct.dlq_entries (job_id, kind, queue, priority, run_lease, dlq_reason, original_run_lease)
        VALUES (r.job_id, r.kind, q, 2, p_run_lease, 'test', p_run_lease);
    WHEN 'ready_entries' THEN
        INSERT INTO qel_direct.ready_entries (ready_slot, ready_generation, job_id, kind, queue, priority, run_lease, lane_seq)
        VALUES (r.ready_slot, r.ready_generation, r.job_id, r.kind, q || '_retried', 2, p_run_lease, 1);
    END CASE;
    SELECT count(*) INTO n FROM qel_test.claim('qel_direct', q);
    RETURN format('claimed %s, cursor %s', n, qel_test.cursor('qel_direct', q));
END;
$$;
SELECT results_eq(
    $$SELECT kind, pg_temp.evidence(kind, 1), pg_temp.evidence(kind, 5)
        FROM unnest(ARRAY['tombstone', 'lease_claims', 'lease_claim_closures', 'receipt_completion_batches',
                          'leases', 'done_entries', 'deferred_jobs', 'dlq_entries', 'ready_entries']) AS kind$$,
    $$SELECT kind, 'claimed 0, cursor 2', 'claimed 1, cursor 2'
        FROM unnest(ARRAY['tombstone', 'lease_claims', 'lease_claim_closures', 'receipt_completion_batches',
                          'leases', 'done_entries', 'deferred_jobs', 'dlq_entries', 'ready_entries']) AS kind$$,
    'each record of the next attempt proves the row spent; records of other attempts do not');

-- The same records mean nothing in receipts mode, where only tombstones and
-- attempt batches count.
SELECT qel_test.enqueue('qel', 'receipts_ignore');
INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, priority, run_lease, lane_seq)
SELECT ready_slot, ready_generation, job_id, kind, queue, priority, 1, lane_seq
  FROM qel.ready_entries WHERE queue = 'receipts_ignore';
SELECT is((SELECT count(*) FROM qel_test.claim('qel', 'receipts_ignore')), 1::bigint,
          'receipts mode does not read terminal rows as claim evidence');

------------------------------------------------------------------------------
-- Recovery in direct mode: a claim whose cursor move was lost is proved by
-- its leases, and the lanes behind a gap are passed.
SELECT qel_test.aborted_reservation('qel_direct', 'rec');
SELECT qel_test.enqueue('qel_direct', 'rec', p_count => 2);
SELECT is((SELECT array_agg(lane_seq ORDER BY lane_seq) FROM qel_test.claim('qel_direct', 'rec', p_advance => FALSE)),
          '{2,3}'::bigint[], 'rows 2 and 3 are claimed and the cursor move is lost');
SELECT qel_test.enqueue('qel_direct', 'rec');
SELECT is((SELECT array_agg(lane_seq) FROM qel_test.claim('qel_direct', 'rec', p_advance => FALSE)), '{4}'::bigint[],
          'the next claim passes the gap and the leased rows and claims the next row');
SELECT is(qel_test.cursor('qel_direct', 'rec'), 4::bigint, 'it moves the cursor over the gap and the leased rows only');
SELECT is((SELECT count(*) FROM qel_test.claim('qel_direct', 'rec')), 0::bigint, 'nothing is claimed twice');

------------------------------------------------------------------------------
-- Aging can give rows of two lanes of one queue the same priority and lane
-- number; their leases keep the lane priority, the address of the ready row.
SELECT qel_test.enqueue('qel_direct', 'collide', p_priority => 2::smallint, p_run_at => clock_timestamp() - interval '1 hour');
SELECT qel_test.enqueue('qel_direct', 'collide', p_priority => 3::smallint, p_run_at => clock_timestamp() - interval '1 hour');
SELECT results_eq(
    $$SELECT lane_priority::int, priority::int, lane_seq FROM qel_test.claim('qel_direct', 'collide', 10, 0, 1)
      UNION ALL
      SELECT lane_priority::int, priority::int, lane_seq FROM qel_test.claim('qel_direct', 'collide', 10, 0, 1)
      ORDER BY 1$$,
    $$VALUES (2, 1, 1::bigint), (3, 1, 1::bigint)$$,
    'both lanes are claimed at the aged priority');
SELECT results_eq(
    $$SELECT priority::int FROM qel_direct.leases WHERE queue = 'collide' ORDER BY priority$$,
    $$VALUES (2), (3)$$,
    'their leases carry the lane priorities');
SELECT is((SELECT count(*) FROM qel_direct.leases AS l
             JOIN qel_direct.ready_entries AS r
               ON r.ready_slot = l.ready_slot AND r.ready_generation = l.ready_generation AND r.queue = l.queue
              AND r.priority = l.priority AND r.enqueue_shard = l.enqueue_shard AND r.lane_seq = l.lane_seq
            WHERE l.queue = 'collide'), 2::bigint,
          'so each lease joins its ready row on the lane address');

SELECT * FROM finish();
ROLLBACK;

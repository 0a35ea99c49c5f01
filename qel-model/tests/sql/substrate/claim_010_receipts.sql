-- claim_ready_runtime of the default substrate (receipts mode), played the
-- way a worker runtime plays it: enqueue, claim, move the cursor after the
-- claim. Covers receipts and attempt batches, deadlines, the pause rule, lane
-- order and priority aging, tombstones, the recovery path (which goes on to
-- claim in the same call) and the gaps that aborted reservations leave.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(69);
\ir ../fixtures/worker.sql

-- The rings stand elsewhere than at their seeds, so that slots and
-- generations in the results are told apart from defaults.
UPDATE qel.claim_ring_state SET current_slot = 3 WHERE singleton;
UPDATE qel.lease_ring_state SET current_slot = 2, generation = 5 WHERE singleton;

CREATE FUNCTION pg_temp.claimed(p_queue TEXT, p_max BIGINT DEFAULT 100, p_deadline DOUBLE PRECISION DEFAULT 0,
                                p_aging DOUBLE PRECISION DEFAULT 0, p_advance BOOLEAN DEFAULT TRUE)
RETURNS BIGINT[] LANGUAGE sql AS $$
    SELECT COALESCE(array_agg(c.lane_seq ORDER BY c.lane_seq), '{}')
      FROM qel_test.claim('qel', p_queue, p_max, p_deadline, p_aging, p_advance) AS c
$$;

------------------------------------------------------------------------------
-- A compact claim: no deadline, one receipt batch.
SELECT qel_test.enqueue('qel', 'alpha', 'mail.send', '{"to": "a"}', p_count => 2,
                        p_run_at => '2030-01-01 00:00:00+00');
SELECT qel_test.enqueue('qel', 'alpha', 'mail.send', '{"to": "b"}', p_count => 1,
                        p_run_at => '2030-01-01 00:00:00+00', p_attempt => 2::smallint, p_run_lease => 5,
                        p_payload => '{"tags": ["x"]}');
CREATE TEMP TABLE first_claim AS SELECT * FROM qel_test.claim('qel', 'alpha', 10, 0, 0, FALSE);

SELECT results_eq(
    $$SELECT lane_seq, ready_slot, ready_generation, enqueue_shard::int, lease_slot, lease_generation, claim_slot,
             kind, queue, args, lane_priority::int, priority::int, attempt::int, run_lease, max_attempts::int, run_at,
             heartbeat_at, deadline_at, attempted_at, payload, claim_batch_index
        FROM first_claim ORDER BY lane_seq$$,
    $$VALUES
        (1::bigint, 0, 0::bigint, 0, 2, 5::bigint, 3, 'mail.send', 'alpha', '{"to": "a"}'::jsonb,
         2, 2, 1, 1::bigint, 25, '2030-01-01 00:00:00+00'::timestamptz,
         NULL::timestamptz, NULL::timestamptz, NULL::timestamptz, '{}'::jsonb, 1),
        (2, 0, 0, 0, 2, 5, 3, 'mail.send', 'alpha', '{"to": "a"}', 2, 2, 1, 1, 25, '2030-01-01 00:00:00+00',
         NULL, NULL, NULL, '{}', 2),
        (3, 0, 0, 0, 2, 5, 3, 'mail.send', 'alpha', '{"to": "b"}', 2, 2, 3, 6, 25, '2030-01-01 00:00:00+00',
         NULL, NULL, NULL, '{"tags": ["x"]}', 3)$$,
    'a claim returns the ready rows in lane order with the next attempt, the ring positions and defaults');
SELECT is((SELECT count(DISTINCT claim_batch_id) FROM first_claim WHERE claim_batch_id IS NOT NULL), 1::bigint,
          'all rows of the claim share one receipt batch');
SELECT results_eq(
    $$SELECT claim_slot, ready_slot, ready_generation, queue, priority, enqueue_shard, claimed_count,
             job_ids, run_leases, lane_seqs, attempts, max_attempts, deadline_at, batch_id, receipt_ids
        FROM qel.lease_claim_batches WHERE queue = 'alpha'$$,
    $$SELECT 3, 0, 0::bigint, 'alpha', 2::smallint, 0::smallint, 3,
             array_agg(job_id ORDER BY lane_seq), ARRAY[1, 1, 6]::bigint[], ARRAY[1, 2, 3]::bigint[],
             ARRAY[1, 1, 3]::smallint[], ARRAY[25, 25, 25]::smallint[], NULL::timestamptz,
             min(claim_batch_id), array_agg(receipt_id ORDER BY lane_seq)
        FROM first_claim$$,
    'the receipt batch holds the claimed attempts in lane order, with the returned batch id and receipt ids');
SELECT ok((SELECT array_agg(receipt_id ORDER BY lane_seq) = array_agg(receipt_id ORDER BY receipt_id)
                  AND count(DISTINCT receipt_id) = 3
             FROM first_claim),
          'receipt ids are distinct and ascend with the lane');
SELECT is((SELECT receipt_ranges FROM qel.lease_claim_batches WHERE queue = 'alpha'),
          (SELECT int8multirange(int8range(min(receipt_id), max(receipt_id) + 1)) FROM first_claim),
          'the batch''s receipt ranges cover exactly its receipt ids');
SELECT results_eq(
    $$SELECT ready_slot, ready_generation, queue, priority, enqueue_shard, claim_slot,
             first_lane_seq, next_lane_seq, claimed_count, lane_ranges
        FROM qel.ready_claim_attempt_batches WHERE queue = 'alpha'$$,
    $$VALUES (0, 0::bigint, 'alpha', 2::smallint, 0::smallint, 3, 1::bigint, 4::bigint, 3, '{[1,4)}'::int8multirange)$$,
    'one claim-attempt batch records the claimed lane range');
SELECT ok(NOT EXISTS (SELECT 1 FROM qel.leases WHERE queue = 'alpha')
          AND NOT EXISTS (SELECT 1 FROM qel.lease_claims WHERE queue = 'alpha'),
          'a compact claim writes no lease and no row receipt');
SELECT is(qel_test.cursor('qel', 'alpha'), 1::bigint, 'the claim itself leaves the cursor where it was');

-- The worker never got to move the cursor: the next claim proves the lanes
-- spent and moves it, without claiming anything twice.
SELECT is(pg_temp.claimed('alpha'), '{}'::bigint[], 'a claim behind a lagging cursor returns nothing');
SELECT is(qel_test.cursor('qel', 'alpha'), 4::bigint, 'and moves the cursor over the spent lanes');
SELECT qel_test.enqueue('qel', 'alpha', p_count => 2);
SELECT is(pg_temp.claimed('alpha'), '{4,5}'::bigint[], 'later rows are claimed next');
SELECT is(qel_test.cursor('qel', 'alpha'), 6::bigint, 'and the worker moves the cursor past them');
SELECT is(pg_temp.claimed('alpha'), '{}'::bigint[], 'a drained lane yields nothing');
SELECT is(pg_temp.claimed('no_such_queue'), '{}'::bigint[], 'an unknown queue yields nothing');

------------------------------------------------------------------------------
-- Batch limits.
SELECT qel_test.enqueue('qel', 'beta', p_count => 5);
SELECT is(pg_temp.claimed('beta', 0), '{}'::bigint[], 'a batch of 0 claims nothing');
SELECT is(pg_temp.claimed('beta', 2), '{1,2}'::bigint[], 'a batch of 2 claims the first two lanes');
SELECT is(pg_temp.claimed('beta', 2), '{3,4}'::bigint[], 'the next batch continues at the cursor');
SELECT is(pg_temp.claimed('beta', 2), '{5}'::bigint[], 'and the last batch takes what is left');

------------------------------------------------------------------------------
-- A claim with a deadline writes one receipt row per attempt.
SELECT qel_test.enqueue('qel', 'gamma', p_count => 2);
CREATE TEMP TABLE deadline_claim AS SELECT * FROM qel_test.claim('qel', 'gamma', 10, 30, 0);
SELECT ok((SELECT bool_and(heartbeat_at IS NOT NULL AND attempted_at = heartbeat_at
                           AND deadline_at = heartbeat_at + interval '30 seconds'
                           AND claim_batch_id IS NULL AND claim_batch_index IS NULL AND receipt_id IS NOT NULL)
             FROM deadline_claim),
          'a deadline claim returns heartbeat, attempt time and deadline, and no receipt batch');
SELECT results_eq(
    $$SELECT claim_slot, receipt_id, job_id, run_lease, ready_slot, ready_generation, queue, priority,
             attempt, max_attempts, lane_seq, enqueue_shard, claimed_at, deadline_at, materialized_at, closed_at
        FROM qel.lease_claims WHERE queue = 'gamma' ORDER BY lane_seq$$,
    $$SELECT claim_slot, receipt_id, job_id, run_lease, ready_slot, ready_generation, queue, priority,
             attempt, max_attempts, lane_seq, enqueue_shard, attempted_at, deadline_at,
             NULL::timestamptz, NULL::timestamptz
        FROM deadline_claim ORDER BY lane_seq$$,
    'each attempt of a deadline claim has its receipt row with the deadline');
SELECT ok(NOT EXISTS (SELECT 1 FROM qel.lease_claim_batches WHERE queue = 'gamma')
          AND EXISTS (SELECT 1 FROM qel.ready_claim_attempt_batches WHERE queue = 'gamma' AND claimed_count = 2),
          'a deadline claim writes no receipt batch but its attempt batch');
SELECT ok(position('INSERT INTO qel.lease_claims' IN pg_get_functiondef(
              'qel.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) > 0,
          'the receipts-mode claim is recognisable by its receipt insert');

------------------------------------------------------------------------------
-- A paused queue yields no claims.
SELECT qel_test.enqueue('qel', 'paused_q', p_count => 2);
INSERT INTO qel.queue_meta (queue, paused) VALUES ('paused_q', TRUE);
SELECT is(pg_temp.claimed('paused_q'), '{}'::bigint[], 'a paused queue yields no claims');
SELECT is(qel_test.cursor('qel', 'paused_q'), 1::bigint, 'and its cursor stays');
UPDATE qel.queue_meta SET paused = FALSE WHERE queue = 'paused_q';
SELECT is(pg_temp.claimed('paused_q'), '{1,2}'::bigint[], 'a resumed queue is claimed again');
INSERT INTO qel.queue_meta (queue, paused) VALUES ('other_paused', TRUE);
SELECT qel_test.enqueue('qel', 'unpaused', p_count => 1);
SELECT is(pg_temp.claimed('unpaused'), '{1}'::bigint[], 'pausing one queue leaves the others alone');

------------------------------------------------------------------------------
-- Lane order and priority aging.
SELECT qel_test.enqueue('qel', 'order_q', p_priority => 3::smallint, p_run_at => clock_timestamp() - interval '100 seconds');
SELECT qel_test.enqueue('qel', 'order_q', p_priority => 1::smallint, p_run_at => clock_timestamp());
SELECT is((SELECT array_agg(lane_priority) FROM qel_test.claim('qel', 'order_q')), '{1}'::smallint[],
          'without aging the best lane priority is claimed first');
SELECT is((SELECT array_agg(lane_priority) FROM qel_test.claim('qel', 'order_q')), '{3}'::smallint[],
          'then the next lane');

SELECT qel_test.enqueue('qel', 'aged_q', p_priority => 3::smallint, p_run_at => clock_timestamp() - interval '100 seconds');
SELECT qel_test.enqueue('qel', 'aged_q', p_priority => 1::smallint, p_run_at => clock_timestamp());
SELECT results_eq($$SELECT lane_priority, priority FROM qel_test.claim('qel', 'aged_q', 10, 0, 10)$$,
                  $$VALUES (3::smallint, 1::smallint)$$,
                  'with aging an old row of a worse lane reaches the best priority and, older, goes first');
SELECT results_eq($$SELECT lane_priority, priority FROM qel_test.claim('qel', 'aged_q', 10, 0, 10)$$,
                  $$VALUES (1::smallint, 1::smallint)$$,
                  'then the younger lane');

SELECT qel_test.enqueue('qel', 'split_q', p_priority => 3::smallint, p_count => 2,
                        p_run_at => clock_timestamp() - interval '100 seconds');
SELECT qel_test.enqueue('qel', 'split_q', p_priority => 3::smallint, p_count => 2,
                        p_run_at => clock_timestamp() + interval '1 hour');
CREATE TEMP TABLE split_claim AS SELECT * FROM qel_test.claim('qel', 'split_q', 10, 0, 10);
SELECT results_eq(
    $$SELECT lane_seq, priority::int, claim_batch_index FROM split_claim ORDER BY lane_seq$$,
    $$VALUES (1::bigint, 1, 1), (2, 1, 2), (3, 3, 1), (4, 3, 2)$$,
    'rows of one claim age by their own run_at; a row not yet due never drops below its lane priority');
SELECT results_eq(
    $$SELECT priority, lane_seqs, batch_id FROM qel.lease_claim_batches WHERE queue = 'split_q' ORDER BY priority$$,
    $$SELECT priority, array_agg(lane_seq ORDER BY lane_seq), min(claim_batch_id)
        FROM split_claim GROUP BY priority ORDER BY priority$$,
    'one receipt batch per effective priority, each numbered from 1');
SELECT is((SELECT count(*) FROM qel.ready_claim_attempt_batches WHERE queue = 'split_q' AND priority = 3), 1::bigint,
          'the attempt batch stays one, under the lane priority');

SELECT qel_test.enqueue('qel', 'far_future', p_priority => 2::smallint,
                        p_run_at => clock_timestamp() + interval '100 years');
SELECT results_eq($$SELECT priority FROM qel_test.claim('qel', 'far_future', 10, 0, 0.001)$$,
                  $$VALUES (2::smallint)$$,
                  'aging a row far in the future neither overflows nor worsens its priority');

-- A lane whose reservations have not committed has no segment; it is ranked
-- last, so a lane with committed rows is claimed instead of nothing.
SELECT qel_test.aborted_reservation('qel', 'nocand', 1::smallint);
SELECT qel_test.enqueue('qel', 'nocand', p_priority => 4::smallint);
SELECT results_eq($$SELECT lane_priority FROM qel_test.claim('qel', 'nocand')$$,
                  $$VALUES (4::smallint)$$,
                  'a lane without a committed segment is ranked after lanes with one');
SELECT is(qel_test.cursor('qel', 'nocand', 1::smallint), 1::bigint,
          'and its cursor is left in front of the open reservation');

------------------------------------------------------------------------------
-- Shards are separate lanes of one queue.
SELECT qel_test.enqueue('qel', 'shard_q', p_shard => 0::smallint, p_count => 2);
SELECT qel_test.enqueue('qel', 'shard_q', p_shard => 1::smallint, p_count => 2);
SELECT results_eq(
    $$SELECT enqueue_shard::int, lane_seq FROM qel_test.claim('qel', 'shard_q')
      UNION ALL SELECT enqueue_shard::int, lane_seq FROM qel_test.claim('qel', 'shard_q')
      ORDER BY 1, 2$$,
    $$VALUES (0, 1::bigint), (0, 2), (1, 1), (1, 2)$$,
    'two shards of one lane priority are claimed one lane per call, each with its own numbering');

------------------------------------------------------------------------------
-- Tombstones.
SELECT qel_test.enqueue('qel', 'tomb_q', p_count => 4);
SELECT qel_test.tombstone('qel', (SELECT job_id FROM qel.ready_entries WHERE queue = 'tomb_q' AND lane_seq = 2));
SELECT is(pg_temp.claimed('tomb_q'), '{1,3,4}'::bigint[], 'a tombstoned row is stepped over');
SELECT is(qel_test.cursor('qel', 'tomb_q'), 5::bigint, 'and the cursor passes it');

SELECT qel_test.enqueue('qel', 'tomb_head', p_count => 3);
SELECT qel_test.tombstone('qel', (SELECT job_id FROM qel.ready_entries WHERE queue = 'tomb_head' AND lane_seq = 1));
SELECT is(pg_temp.claimed('tomb_head', p_advance => FALSE), '{2,3}'::bigint[],
          'a tombstoned row at the cursor is passed and the rows behind it are claimed in the same call');
SELECT is(qel_test.cursor('qel', 'tomb_head'), 2::bigint,
          'the claim moves the cursor over the tombstoned row only, never over the rows it claimed');
SELECT is(pg_temp.claimed('tomb_head'), '{}'::bigint[], 'the claimed rows are not claimed again');

------------------------------------------------------------------------------
-- A drain leaves a long run of tombstones at the cursor: one claim of a small
-- batch passes all of it and claims the live rows behind it, instead of
-- coming back empty until a claim per few rows has passed it.
SELECT qel_test.enqueue('qel', 'drained_q', p_count => 500);
SELECT qel_test.tombstone('qel', job_id) FROM qel.ready_entries WHERE queue = 'drained_q' AND lane_seq <= 498;
SELECT is(pg_temp.claimed('drained_q', 2, p_advance => FALSE), '{499,500}'::bigint[],
          'a claim of 2 passes 498 tombstoned rows at the cursor and claims the two live ones in the same call');
SELECT is(qel_test.cursor('qel', 'drained_q'), 499::bigint,
          'the cursor passes the whole tombstoned run and stops before the claimed rows');
SELECT is((SELECT sum(claimed_count)::int FROM qel.ready_claim_attempt_batches WHERE queue = 'drained_q'), 2,
          'the claim still writes its attempt batch for the rows it claimed');

------------------------------------------------------------------------------
-- Recovery stops at the first live lane, which the same call then claims.
SELECT qel_test.enqueue('qel', 'rec_q', p_count => 4);
SELECT is(pg_temp.claimed('rec_q', 2, p_advance => FALSE), '{1,2}'::bigint[], 'two lanes claimed, cursor not moved');
SELECT qel_test.tombstone('qel', (SELECT job_id FROM qel.ready_entries WHERE queue = 'rec_q' AND lane_seq = 4));
SELECT is(pg_temp.claimed('rec_q', p_advance => FALSE), '{3}'::bigint[],
          'the next claim passes the spent lanes and claims the live lane 3, stepping over the tombstone behind it');
SELECT is(qel_test.cursor('qel', 'rec_q'), 3::bigint,
          'it moves the cursor to the live lane 3, neither over it nor over the spent lane 4 behind it');
SELECT is(pg_temp.claimed('rec_q'), '{}'::bigint[], 'the claimed lane and the spent lane behind it are only passed');
SELECT is(qel_test.cursor('qel', 'rec_q'), 5::bigint, 'so the cursor reaches the end');
SELECT is((SELECT array_agg(lane_ranges ORDER BY first_lane_seq)::text FROM qel.ready_claim_attempt_batches
            WHERE queue = 'rec_q'), '{"{[1,3)}","{[3,4)}"}', 'each lane was claimed once');

------------------------------------------------------------------------------
-- Gaps left by aborted reservations.
SELECT qel_test.enqueue('qel', 'gap_mid', p_count => 2);
SELECT is(qel_test.aborted_reservation('qel', 'gap_mid'), 3::bigint, 'a reservation of lane 3 rolls back');
SELECT qel_test.enqueue('qel', 'gap_mid', p_count => 2);
SELECT is(pg_temp.claimed('gap_mid'), '{1,2,4,5}'::bigint[], 'a claim steps over the gap');
SELECT is(qel_test.cursor('qel', 'gap_mid'), 6::bigint, 'and the cursor passes it');
SELECT qel_test.enqueue('qel', 'gap_mid');
SELECT is(pg_temp.claimed('gap_mid'), '{6}'::bigint[], 'later rows are claimed');

SELECT qel_test.aborted_reservation('qel', 'gap_head', p_count => 2);
SELECT qel_test.enqueue('qel', 'gap_head', p_count => 2);
SELECT is(pg_temp.claimed('gap_head'), '{3,4}'::bigint[], 'rows behind a gap at the cursor are claimed');

-- The worker's cursor move after a claim behind a gap is lost; the claimed
-- rows then lie behind the gap, and recovery must pass both.
SELECT qel_test.aborted_reservation('qel', 'gap_stuck');
SELECT qel_test.enqueue('qel', 'gap_stuck', p_count => 2);
SELECT is(pg_temp.claimed('gap_stuck', p_advance => FALSE), '{2,3}'::bigint[], 'rows 2 and 3 claimed, cursor left at 1');
SELECT qel_test.enqueue('qel', 'gap_stuck');
SELECT is(pg_temp.claimed('gap_stuck', p_advance => FALSE), '{4}'::bigint[],
          'the next claim passes the gap and the spent rows and claims the committed row after them');
SELECT is(qel_test.cursor('qel', 'gap_stuck'), 4::bigint, 'it moves the cursor over the gap and the spent rows only');
SELECT is(pg_temp.claimed('gap_stuck'), '{}'::bigint[], 'nothing is claimed twice');

SELECT qel_test.enqueue('qel', 'gap_tail');
SELECT qel_test.aborted_reservation('qel', 'gap_tail');
SELECT is(pg_temp.claimed('gap_tail'), '{1}'::bigint[], 'a row before a trailing gap is claimed');
SELECT is(pg_temp.claimed('gap_tail'), '{}'::bigint[], 'the trailing gap alone yields nothing');
SELECT is(qel_test.cursor('qel', 'gap_tail'), 2::bigint, 'and leaves the cursor in front of it');
SELECT qel_test.enqueue('qel', 'gap_tail');
SELECT is(pg_temp.claimed('gap_tail'), '{3}'::bigint[], 'the next committed row is claimed');

-- A position that has no row in the claimed slot but a committed segment in
-- another slot is not a gap: recovery stops there.
SELECT qel_test.create_lane('qel', 'two_slots');
SELECT qel.reserve_enqueue_seq('two_slots', 2::smallint, 0::smallint, 3);
INSERT INTO qel.ready_entries (ready_slot, ready_generation, job_id, kind, queue, priority, lane_seq)
VALUES (0, 0, nextval('qel.job_id_seq'), 'k', 'two_slots', 2, 1),
       (1, 0, nextval('qel.job_id_seq'), 'k', 'two_slots', 2, 2),
       (0, 0, nextval('qel.job_id_seq'), 'k', 'two_slots', 2, 3);
INSERT INTO qel.ready_segments (ready_slot, ready_generation, queue, priority, first_lane_seq, next_lane_seq, first_run_at)
VALUES (0, 0, 'two_slots', 2, 1, 2, now()), (1, 0, 'two_slots', 2, 2, 3, now()), (0, 0, 'two_slots', 2, 3, 4, now());
SELECT qel_test.tombstone('qel', job_id) FROM qel.ready_entries WHERE queue = 'two_slots' AND lane_seq IN (1, 3);
SELECT results_eq($$SELECT ready_slot, lane_seq FROM qel_test.claim('qel', 'two_slots', p_advance => FALSE)$$,
                  $$VALUES (1, 2::bigint)$$,
                  'the tombstoned head is passed and the row in the other slot is claimed from its slot');
SELECT is(qel_test.cursor('qel', 'two_slots'), 2::bigint,
          'recovery stops before a lane whose committed row lies in another slot');
SELECT is(pg_temp.claimed('two_slots'), '{}'::bigint[], 'the claimed row and the tombstoned row after it are only passed');

------------------------------------------------------------------------------
-- After the ring moves on, new rows land in the next slot and generation; the
-- older slot is drained first. A tombstone of an older generation of the
-- same slot hides nothing.
SELECT qel_test.enqueue('qel', 'ring_q', p_count => 2);
UPDATE qel.queue_ring_state SET current_slot = 1, generation = 1 WHERE singleton;
SELECT qel_test.enqueue('qel', 'ring_q', p_count => 2);
INSERT INTO qel.ready_tombstones (ready_slot, ready_generation, queue, priority, enqueue_shard, lane_seq, job_id)
SELECT ready_slot, 0, queue, priority, enqueue_shard, lane_seq, job_id
  FROM qel.ready_entries WHERE queue = 'ring_q' AND lane_seq = 3;
SELECT results_eq($$SELECT ready_slot, ready_generation, lane_seq FROM qel_test.claim('qel', 'ring_q')$$,
                  $$VALUES (0, 0::bigint, 1::bigint), (0, 0, 2)$$,
                  'the older slot is claimed first');
SELECT results_eq($$SELECT ready_slot, ready_generation, lane_seq FROM qel_test.claim('qel', 'ring_q')$$,
                  $$VALUES (1, 1::bigint, 3::bigint), (1, 1, 4)$$,
                  'then the newer one, untouched by the older generation''s tombstone');

SELECT * FROM finish();
ROLLBACK;

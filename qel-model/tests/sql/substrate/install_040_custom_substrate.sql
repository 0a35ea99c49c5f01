-- A custom substrate: its own slot counts and direct claim mode, installs
-- that change nothing the second time, later installs that never rewrite the
-- ring state, lanes of the first shape, and the initial terminal counts.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(36);

CREATE FUNCTION pg_temp.partition_counts(p_schema TEXT)
RETURNS TABLE (parent TEXT, partitions BIGINT) LANGUAGE sql AS $$
    SELECT p.relname::text, count(*)
    FROM pg_inherits AS i
    JOIN pg_class AS p ON p.oid = i.inhparent
    WHERE p.relnamespace = p_schema::regnamespace AND p.relkind = 'p'
    GROUP BY p.relname
$$;

-- A digest of every table's rows and every sequence's position.
CREATE FUNCTION pg_temp.fingerprint(p_schema TEXT)
RETURNS TABLE (rel TEXT, digest TEXT) LANGUAGE plpgsql AS $$
DECLARE
    r RECORD;
BEGIN
    FOR r IN SELECT c.relname, c.relkind FROM pg_class AS c
             WHERE c.relnamespace = p_schema::regnamespace AND c.relkind IN ('r', 'p', 'S')
             ORDER BY c.relname
    LOOP
        rel := r.relname;
        IF r.relkind = 'S' THEN
            EXECUTE format('SELECT last_value || '':'' || is_called FROM %I.%I', p_schema, r.relname) INTO digest;
        ELSE
            EXECUTE format('SELECT count(*) || '':'' || COALESCE(md5(string_agg(t::text, ''|'' ORDER BY t::text)), '''') FROM %I.%I AS t',
                           p_schema, r.relname) INTO digest;
        END IF;
        RETURN NEXT;
    END LOOP;
END
$$;

SELECT lives_ok($$SELECT qel.install_queue_storage_substrate('qel_exp', 4, 2, 2, FALSE)$$,
                'qel_exp installs with 4 queue, 2 lease and 2 claim slots in direct mode');
SELECT results_eq(
    $$SELECT (SELECT slot_count FROM qel_exp.queue_ring_state), (SELECT slot_count FROM qel_exp.lease_ring_state),
             (SELECT slot_count FROM qel_exp.claim_ring_state)$$,
    $$VALUES (4, 2, 2)$$,
    'its ring states record the slot counts');
SELECT set_eq(
    $$SELECT * FROM pg_temp.partition_counts('qel_exp')$$,
    $$VALUES ('ready_entries', 4::bigint), ('ready_tombstones', 4), ('ready_claim_attempt_batches', 4),
             ('ready_segments', 4), ('receipt_completion_batches', 4), ('receipt_completion_tombstones', 4),
             ('done_entries', 4), ('queue_terminal_count_deltas', 4), ('leases', 2), ('lease_claims', 2),
             ('lease_claim_batches', 2), ('lease_claim_closures', 2), ('lease_claim_closure_batches', 2)$$,
    'four partitions per queue-ring family, two per lease- and claim-ring family');
SELECT results_eq(
    $$SELECT (SELECT count(*) FROM qel_exp.queue_ring_slots), (SELECT count(*) FROM qel_exp.lease_ring_slots),
             (SELECT count(*) FROM qel_exp.claim_ring_slots)$$,
    $$VALUES (4::bigint, 2::bigint, 2::bigint)$$,
    'one slot row per slot');
SELECT isnt(to_regprocedure('qel_exp.claim_ready_runtime(text,bigint,double precision,double precision)'), NULL,
            'qel_exp carries the substrate marker');
SELECT is(
    position('INSERT INTO qel_exp.lease_claims' IN
             pg_get_functiondef('qel_exp.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)),
    0,
    'its claim allocator runs in direct mode (writes no receipts)');
SELECT ok(to_regprocedure('qel_exp.reserve_enqueue_seq(text,smallint,smallint,bigint)') IS NOT NULL
          AND to_regprocedure('qel.reserve_enqueue_seq(text,smallint,smallint,bigint)') IS NOT NULL,
          'the lane functions exist in the custom schema beside those of qel');
SELECT isnt((SELECT terminal_counter_trusted_at FROM qel_exp.queue_ring_state), NULL,
            'a new substrate without terminal rows starts with trusted counts');

-- Rows as the runtime writes them: a lane of three jobs with its segment, the
-- first claimed (its attempt batch) and completed.
INSERT INTO qel_exp.queue_enqueue_heads (queue, priority) VALUES ('mail', 2);
INSERT INTO qel_exp.queue_claim_heads (queue, priority) VALUES ('mail', 2);
SELECT is(qel_exp.reserve_enqueue_seq('mail', 2::smallint, 0::smallint, 3), 1::bigint, 'a reservation on the new lane');
INSERT INTO qel_exp.ready_entries (ready_slot, ready_generation, job_id, kind, queue, priority, lane_seq, run_at)
SELECT 0, 0, 100 + n, 'send', 'mail', 2, n, '2030-01-01Z' FROM generate_series(1, 3) AS n;
INSERT INTO qel_exp.ready_segments (ready_slot, ready_generation, queue, priority, first_lane_seq, next_lane_seq, first_run_at)
VALUES (0, 0, 'mail', 2, 1, 4, '2030-01-01Z');
INSERT INTO qel_exp.ready_claim_attempt_batches
    (ready_slot, ready_generation, queue, priority, claim_slot, first_lane_seq, next_lane_seq, claimed_count, lane_ranges)
VALUES (0, 0, 'mail', 2, 0, 1, 2, 1, '{[1,2)}');
INSERT INTO qel_exp.done_entries (ready_slot, ready_generation, job_id, kind, queue, priority, lane_seq)
VALUES (0, 0, 101, 'send', 'mail', 2, 1);
INSERT INTO qel_exp.queue_terminal_count_deltas (ready_slot, ready_generation, queue, priority, enqueue_shard, counter_bucket, terminal_delta)
VALUES (0, 0, 'mail', 2, 0, 101, 1);
SELECT is(nextval('qel_exp.job_id_seq'), 1::bigint, 'a job id is drawn from the substrate');

CREATE TEMP TABLE exp_before AS SELECT * FROM pg_temp.fingerprint('qel_exp');
SELECT lives_ok($$SELECT qel.install_queue_storage_substrate('qel_exp', 4, 2, 2, FALSE)$$, 'installing qel_exp again');
SELECT set_eq($$SELECT * FROM pg_temp.fingerprint('qel_exp')$$, $$SELECT * FROM exp_before$$,
              'a second install leaves every row and sequence as it was, the trust marker included');
SELECT is((SELECT count(*) FROM qel_exp.queue_terminal_live_counts), 0::bigint,
          'terminal rows whose count deltas are still pending are not counted a second time');
SELECT lives_ok($$SELECT qel.install_queue_storage_substrate('qel_exp', 4, 2, 2, FALSE)$$, 'and a third one');
SELECT set_eq($$SELECT * FROM pg_temp.fingerprint('qel_exp')$$, $$SELECT * FROM exp_before$$,
              'changes nothing either');

-- Later installs with other slot counts add slots but never rewrite the ring.
SELECT lives_ok($$SELECT qel.install_queue_storage_substrate('qel_more', 4, 2, 2, TRUE)$$, 'qel_more installs in receipts mode');
UPDATE qel_more.queue_ring_state SET current_slot = 3, generation = 7;
UPDATE qel_more.queue_ring_slots SET generation = 7 WHERE slot = 3;
SELECT lives_ok($$SELECT qel.install_queue_storage_substrate('qel_more', 6, 3, 3, TRUE)$$,
                'installing again with more slots');
SELECT results_eq(
    $$SELECT current_slot, generation, slot_count FROM qel_more.queue_ring_state
      UNION ALL SELECT current_slot, generation, slot_count FROM qel_more.lease_ring_state
      UNION ALL SELECT current_slot, generation, slot_count FROM qel_more.claim_ring_state$$,
    $$VALUES (3, 7::bigint, 4), (0, 0::bigint, 2), (0, 0::bigint, 2)$$,
    'the ring states keep their slot, generation and slot count');
SELECT results_eq(
    $$SELECT slot, generation FROM qel_more.queue_ring_slots ORDER BY slot$$,
    $$VALUES (0, 0::bigint), (1, -1::bigint), (2, -1::bigint), (3, 7::bigint), (4, -1::bigint), (5, -1::bigint)$$,
    'existing slot rows keep their generation; the new slots are added as never rotated');
SELECT set_eq(
    $$SELECT * FROM pg_temp.partition_counts('qel_more')$$,
    $$VALUES ('ready_entries', 6::bigint), ('ready_tombstones', 6), ('ready_claim_attempt_batches', 6),
             ('ready_segments', 6), ('receipt_completion_batches', 6), ('receipt_completion_tombstones', 6),
             ('done_entries', 6), ('queue_terminal_count_deltas', 6), ('leases', 3), ('lease_claims', 3),
             ('lease_claim_batches', 3), ('lease_claim_closures', 3), ('lease_claim_closure_batches', 3)$$,
    'only the missing partitions are added');
SELECT ok(to_regclass('qel_more.idx_qel_more_done_5_failed_queue') IS NOT NULL
          AND to_regclass('qel_more.idx_qel_more_lease_claim_batches_2_receipt_ranges') IS NOT NULL
          AND to_regclass('qel_more.idx_qel_more_leases_2_state_callback_timeout') IS NOT NULL,
          'the added partitions get their indexes');

-- A refresh of every substrate reads the slot counts and the claim mode back.
\ir ../../../migrations/include/substrate/refresh_substrates.sql
SELECT set_eq(
    $$SELECT * FROM pg_temp.partition_counts('qel_exp')$$,
    $$VALUES ('ready_entries', 4::bigint), ('ready_tombstones', 4), ('ready_claim_attempt_batches', 4),
             ('ready_segments', 4), ('receipt_completion_batches', 4), ('receipt_completion_tombstones', 4),
             ('done_entries', 4), ('queue_terminal_count_deltas', 4), ('leases', 2), ('lease_claims', 2),
             ('lease_claim_batches', 2), ('lease_claim_closures', 2), ('lease_claim_closure_batches', 2)$$,
    'a refreshed custom substrate keeps its four queue slots');
SELECT is(
    position('INSERT INTO qel_exp.lease_claims' IN
             pg_get_functiondef('qel_exp.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)),
    0,
    'a direct-mode substrate stays in direct mode through a refresh');
SELECT ok(
    position('INSERT INTO qel_more.lease_claims' IN
             pg_get_functiondef('qel_more.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) > 0,
    'a receipts-mode substrate stays in receipts mode');
SELECT set_eq($$SELECT * FROM pg_temp.fingerprint('qel_exp')$$, $$SELECT * FROM exp_before$$,
              'the refresh changed no row of qel_exp');

-- Lanes of the first shape become heads with sequences; their pruned counts
-- move to the rollups.
INSERT INTO qel_exp.queue_lanes (queue, priority, next_seq, claim_seq, pruned_completed_count)
VALUES ('legacy', 3, 10, 4, 7), ('legacy', 4, 2, 2, 5);
INSERT INTO qel_exp.queue_terminal_rollups (queue, priority, pruned_completed_count) VALUES ('legacy', 4, 9);
SELECT lives_ok($$SELECT qel.install_queue_storage_substrate('qel_exp', 4, 2, 2, FALSE)$$, 'installing over first-shape lanes');
SELECT results_eq(
    $$SELECT h.next_seq, qel_exp.sequence_next_value(h.seq_name), c.claim_seq, qel_exp.sequence_next_value(c.seq_name)
      FROM qel_exp.queue_enqueue_heads AS h
      JOIN qel_exp.queue_claim_heads AS c USING (queue, priority, enqueue_shard)
      WHERE h.queue = 'legacy' AND h.priority = 3 AND h.enqueue_shard = 0$$,
    $$VALUES (10::bigint, 10::bigint, 4::bigint, 4::bigint)$$,
    'a first-shape lane becomes shard-0 heads whose sequences start at its cursors');
SELECT is(
    (SELECT seq_name FROM qel_exp.queue_enqueue_heads WHERE queue = 'legacy' AND priority = 3),
    qel_exp.queue_lane_sequence_name('queue_enqueue_seq', 'legacy', 3::smallint, 0::smallint),
    'the head names its lane sequence');
SELECT results_eq(
    $$SELECT queue, priority, pruned_completed_count FROM qel_exp.queue_terminal_rollups ORDER BY priority$$,
    $$VALUES ('legacy', 3::smallint, 7::bigint), ('legacy', 4::smallint, 9::bigint)$$,
    'pruned counts move to the rollups, never lowering a larger rollup');
SELECT is((SELECT sum(pruned_completed_count) FROM qel_exp.queue_lanes), 0::numeric,
          'and are zeroed in the lanes');

-- Initial counts: the bucket is the low 8 bits of the job id, negative ids
-- included; they are recounted only into an empty table, and only an empty
-- done_entries makes counts trusted.
SELECT lives_ok($$SELECT qel.install_queue_storage_substrate('qel_cnt', 4, 2, 2, FALSE)$$, 'qel_cnt installs');
INSERT INTO qel_cnt.done_entries (ready_slot, ready_generation, job_id, kind, queue, priority, lane_seq, state)
VALUES (1, 0, -1, 'k', 'q', 2, 1, 'failed'), (1, 0, 256, 'k', 'q', 2, 2, 'failed'),
       (1, 0, 1, 'k', 'q', 2, 3, 'completed'), (1, 0, 257, 'k', 'q', 2, 4, 'completed'),
       (1, 0, 2, 'k', 'q', 2, 5, 'completed');
UPDATE qel_cnt.queue_ring_state SET terminal_counter_trusted_at = NULL;
SELECT lives_ok($$SELECT qel.install_queue_storage_substrate('qel_cnt', 4, 2, 2, FALSE)$$, 'installing over terminal rows without counts');
SELECT results_eq(
    $$SELECT counter_bucket, live_terminal_count FROM qel_cnt.queue_terminal_live_counts ORDER BY counter_bucket$$,
    $$VALUES (0::smallint, 1::bigint), (1::smallint, 2::bigint), (2::smallint, 1::bigint), (255::smallint, 1::bigint)$$,
    'empty counts are filled from done_entries: -1 in bucket 255, 256 in bucket 0, 1 and 257 together');
SELECT is((SELECT terminal_counter_trusted_at FROM qel_cnt.queue_ring_state), NULL,
          'counts of a substrate with terminal rows are not marked trusted by the installer');
UPDATE qel_cnt.queue_terminal_live_counts SET live_terminal_count = 40 WHERE counter_bucket = 0;
UPDATE qel_cnt.queue_ring_state SET terminal_counter_trusted_at = '2030-01-01Z';
SELECT lives_ok($$SELECT qel.install_queue_storage_substrate('qel_cnt', 4, 2, 2, FALSE)$$, 'installing over existing counts');
SELECT results_eq(
    $$SELECT (SELECT live_terminal_count FROM qel_cnt.queue_terminal_live_counts WHERE counter_bucket = 0),
             (SELECT terminal_counter_trusted_at FROM qel_cnt.queue_ring_state)$$,
    $$VALUES (40::bigint, '2030-01-01Z'::timestamptz)$$,
    'counts that exist are left alone, and a set marker is kept');

SELECT * FROM finish();
ROLLBACK;

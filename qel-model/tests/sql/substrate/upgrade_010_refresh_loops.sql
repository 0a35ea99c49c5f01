-- The refresh loops that migrations run over every installed substrate:
-- which schemas they touch, what they skip, and what each does to the
-- terminal counters around the refresh.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(20);

CREATE FUNCTION pg_temp.marker(p_schema TEXT)
RETURNS TIMESTAMPTZ LANGUAGE plpgsql AS $$
DECLARE
    v TIMESTAMPTZ;
BEGIN
    EXECUTE format('SELECT terminal_counter_trusted_at FROM %I.queue_ring_state', p_schema) INTO v;
    RETURN v;
END
$$;

-- Live counts of the unstriped shape make the installer clear the marker.
CREATE FUNCTION pg_temp.make_counts_unstriped(p_schema TEXT)
RETURNS VOID LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format('ALTER TABLE %I.queue_terminal_live_counts DROP CONSTRAINT queue_terminal_live_counts_pkey', p_schema);
    EXECUTE format('ALTER TABLE %I.queue_terminal_live_counts ADD PRIMARY KEY (ready_slot, queue, priority, enqueue_shard)', p_schema);
    EXECUTE format($sql$INSERT INTO %1$I.done_entries (ready_slot, ready_generation, job_id, kind, queue, priority, lane_seq)
                       VALUES (0, 0, 1, 'k', 'q', 2, 1);
                       INSERT INTO %1$I.queue_terminal_live_counts (ready_slot, queue, priority, enqueue_shard, live_terminal_count)
                       VALUES (0, 'q', 2, 0, 1)$sql$, p_schema);
END
$$;

-- Substrates to refresh: two healthy custom ones, and marked schemas the
-- loops must skip.
DO $$ BEGIN
    PERFORM qel.install_queue_storage_substrate(s, 4, 2, 2, s = 'qel_rcpt')
    FROM unnest(ARRAY['qel_exp', 'qel_rcpt', 'qel_noring', 'qel_norow']) AS s;
END $$;
DROP TABLE qel_noring.claim_ring_state;
DELETE FROM qel_norow.lease_ring_state;
-- Unmarked look-alikes: substrate tables without the allocator, and an
-- allocator of another signature.
DO $$ BEGIN
    PERFORM qel.install_queue_storage_substrate(s, 4, 2, 2, FALSE) FROM unnest(ARRAY['qel_nomark', 'qel_othersig']) AS s;
END $$;
DROP FUNCTION qel_nomark.claim_ready_runtime(TEXT, BIGINT, DOUBLE PRECISION, DOUBLE PRECISION);
DROP FUNCTION qel_othersig.claim_ready_runtime(TEXT, BIGINT, DOUBLE PRECISION, DOUBLE PRECISION);
CREATE FUNCTION qel_othersig.claim_ready_runtime(p_queue TEXT) RETURNS BIGINT LANGUAGE sql AS $$ SELECT 0::bigint $$;
-- A refresh would re-create these; their absence shows a schema was skipped.
DROP TABLE qel_nomark.queue_claimer_state, qel_othersig.queue_claimer_state,
           qel_noring.queue_claimer_state, qel_norow.queue_claimer_state,
           qel_exp.queue_claimer_state, qel_rcpt.queue_claimer_state;

\ir ../../../migrations/include/substrate/refresh_substrates.sql

SELECT ok(to_regclass('qel_exp.queue_claimer_state') IS NOT NULL AND to_regclass('qel_rcpt.queue_claimer_state') IS NOT NULL,
          'the refresh re-installs every marked substrate');
SELECT ok(to_regclass('qel_nomark.queue_claimer_state') IS NULL AND to_regclass('qel_othersig.queue_claimer_state') IS NULL,
          'schemas without the allocator of the marker signature are left alone');
SELECT is(to_regclass('qel_noring.queue_claimer_state'), NULL, 'a marked schema without one of its ring states is skipped');
SELECT ok(to_regclass('qel_norow.queue_claimer_state') IS NULL
          AND NOT EXISTS (SELECT 1 FROM qel_norow.lease_ring_state),
          'a marked schema whose ring state has no slot count is skipped, its ring not re-seeded');
SELECT is((SELECT count(*) FROM pg_proc WHERE pronamespace = 'qel_othersig'::regnamespace AND proname = 'claim_ready_runtime'),
          1::bigint, 'the other-signature allocator was not joined by a marker one');
SELECT results_eq(
    $$SELECT slot_count FROM qel_exp.queue_ring_state UNION ALL SELECT count(*)::int FROM pg_inherits
      WHERE inhparent = 'qel_exp.ready_entries'::regclass$$,
    $$VALUES (4), (4)$$,
    'a substrate of four queue slots is refreshed with four');
SELECT ok(position('INSERT INTO qel_rcpt.lease_claims' IN pg_get_functiondef(
              'qel_rcpt.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) > 0
          AND position('INSERT INTO qel_exp.lease_claims' IN pg_get_functiondef(
              'qel_exp.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) = 0,
          'each substrate keeps its claim mode');

-- Strict trust (terminal-count delta ledger): counts stay trusted only if
-- they were trusted before.
DO $$ BEGIN
    PERFORM qel.install_queue_storage_substrate(s, 4, 2, 2, FALSE)
    FROM unnest(ARRAY['qel_t_set', 'qel_t_unset', 'qel_t_cleared']) AS s;
    PERFORM pg_temp.make_counts_unstriped('qel_t_cleared');
END $$;
UPDATE qel_t_set.queue_ring_state SET terminal_counter_trusted_at = '2030-01-01Z';
UPDATE qel_t_unset.queue_ring_state SET terminal_counter_trusted_at = NULL;
UPDATE qel_t_cleared.queue_ring_state SET terminal_counter_trusted_at = '2030-01-01Z';

\ir ../../../migrations/include/substrate/refresh_substrates_strict_trust.sql

SELECT is(pg_temp.marker('qel_t_set'), '2030-01-01Z'::timestamptz, 'strict: a trusted marker is kept as it was');
SELECT is(pg_temp.marker('qel_t_unset'), NULL,
          'strict: untrusted counts stay untrusted, though the installer would trust an empty substrate');
SELECT isnt(pg_temp.marker('qel_t_cleared'), NULL,
            'strict: counts trusted before stay trusted when the installer cleared the marker');

-- Keeping trust (rescue cursors): trusted stays trusted; otherwise the
-- installer decides.
UPDATE qel_t_unset.queue_ring_state SET terminal_counter_trusted_at = NULL;
DELETE FROM qel_t_cleared.queue_terminal_live_counts;
DELETE FROM qel_t_cleared.done_entries;
DO $$ BEGIN
    PERFORM pg_temp.make_counts_unstriped('qel_t_cleared');
    PERFORM qel.install_queue_storage_substrate('qel_t_rows', 4, 2, 2, FALSE);
END $$;
UPDATE qel_t_cleared.queue_ring_state SET terminal_counter_trusted_at = '2030-01-01Z';
INSERT INTO qel_t_rows.done_entries (ready_slot, ready_generation, job_id, kind, queue, priority, lane_seq)
VALUES (0, 0, 1, 'k', 'q', 2, 1);
UPDATE qel_t_rows.queue_ring_state SET terminal_counter_trusted_at = NULL;

\ir ../../../migrations/include/substrate/refresh_substrates_keep_trust.sql

SELECT is(pg_temp.marker('qel_t_set'), '2030-01-01Z'::timestamptz, 'keep: a trusted marker is kept as it was');
SELECT isnt(pg_temp.marker('qel_t_cleared'), NULL, 'keep: a marker cleared by the installer is set again');
SELECT isnt(pg_temp.marker('qel_t_unset'), NULL, 'keep: an empty untrusted substrate is trusted by the installer');
SELECT is(pg_temp.marker('qel_t_rows'), NULL, 'keep: untrusted counts over terminal rows stay untrusted');

-- Recount (lane-cursor sequences, tombstones): counts rebuilt from the
-- terminal rows, pending deltas discarded, marker set.
DO $$ BEGIN PERFORM qel.install_queue_storage_substrate('qel_recount', 4, 2, 2, FALSE); END $$;
INSERT INTO qel_recount.done_entries (ready_slot, ready_generation, job_id, kind, queue, priority, lane_seq, state)
VALUES (1, 0, 1, 'k', 'q', 2, 1, 'failed'), (1, 0, 257, 'k', 'q', 2, 2, 'failed'), (1, 0, 2, 'k', 'q', 2, 3, 'failed'),
       (2, 0, -1, 'k', 'q', 3, 1, 'completed');
INSERT INTO qel_recount.queue_terminal_live_counts (ready_slot, queue, priority, enqueue_shard, counter_bucket, live_terminal_count)
VALUES (1, 'q', 2, 0, 1, 99), (3, 'gone', 2, 0, 0, 5);
INSERT INTO qel_recount.queue_terminal_count_deltas (ready_slot, ready_generation, queue, priority, enqueue_shard, counter_bucket, terminal_delta)
VALUES (1, 0, 'q', 2, 0, 2, 1);
UPDATE qel_recount.queue_ring_state SET terminal_counter_trusted_at = NULL;

\ir ../../../migrations/include/substrate/refresh_substrates_recount.sql

SELECT results_eq(
    $$SELECT ready_slot, queue, priority, counter_bucket, live_terminal_count
      FROM qel_recount.queue_terminal_live_counts ORDER BY ready_slot, counter_bucket$$,
    $$VALUES (1, 'q', 2::smallint, 1::smallint, 2::bigint), (1, 'q', 2::smallint, 2::smallint, 1::bigint),
             (2, 'q', 3::smallint, 255::smallint, 1::bigint)$$,
    'recount: the live counts equal the terminal rows per lane and bucket');
SELECT is((SELECT count(*) FROM qel_recount.queue_terminal_count_deltas), 0::bigint,
          'recount: pending deltas are discarded, since the recount includes their rows');
SELECT isnt(pg_temp.marker('qel_recount'), NULL, 'recount: the counts are trusted');
SELECT results_eq(
    $$SELECT COALESCE(sum(live_terminal_count), 0)::bigint FROM qel.queue_terminal_live_counts$$,
    $$SELECT count(*) FROM qel.done_entries$$,
    'recount: the default substrate is recounted too');

-- The default substrate is always refreshed in receipts mode.
SELECT ok(position('INSERT INTO qel.lease_claims' IN pg_get_functiondef(
              'qel.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) > 0,
          'qel stays in receipts mode');
SELECT is((SELECT slot_count FROM qel.queue_ring_state), 16, 'and keeps its 16 queue slots');

SELECT * FROM finish();
ROLLBACK;

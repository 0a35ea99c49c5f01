-- Installing over a substrate of older shapes converts it in place without
-- losing rows, and backfills the ledgers that the older shapes lacked.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(33);

CREATE FUNCTION pg_temp.error_of(p_sql TEXT)
RETURNS TEXT LANGUAGE plpgsql AS $$
DECLARE
    v_state TEXT;
    v_message TEXT;
BEGIN
    EXECUTE p_sql;
    RETURN 'no error';
EXCEPTION WHEN OTHERS THEN
    GET STACKED DIAGNOSTICS v_state = RETURNED_SQLSTATE, v_message = MESSAGE_TEXT;
    RETURN v_state || ': ' || v_message;
END
$$;

CREATE FUNCTION pg_temp.columns(p_table TEXT)
RETURNS TEXT LANGUAGE sql AS $$
    SELECT string_agg(attname, ', ' ORDER BY attname) FROM pg_attribute
    WHERE attrelid = p_table::regclass AND attnum > 0 AND NOT attisdropped
$$;

-- An older substrate. The queue ring sits at slot 2, generation 5.
CREATE SCHEMA qel_old;
CREATE TABLE qel_old.queue_ring_state (
    singleton BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (singleton), current_slot INT NOT NULL,
    generation BIGINT NOT NULL, slot_count INT NOT NULL, terminal_counter_trusted_at TIMESTAMPTZ);
INSERT INTO qel_old.queue_ring_state VALUES (TRUE, 2, 5, 4, '2030-01-01Z');
CREATE TABLE qel_old.claim_ring_state (
    singleton BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (singleton), current_slot INT NOT NULL,
    generation BIGINT NOT NULL, slot_count INT NOT NULL);
INSERT INTO qel_old.claim_ring_state VALUES (TRUE, 1, 3, 2);
CREATE TABLE qel_old.claim_ring_slots (slot INT PRIMARY KEY, generation BIGINT NOT NULL);
INSERT INTO qel_old.claim_ring_slots VALUES (0, 3), (1, 3);

CREATE TABLE qel_old.queue_claimer_leases (
    queue TEXT NOT NULL, claimer_slot SMALLINT NOT NULL, owner_instance_id UUID NOT NULL,
    lease_epoch BIGINT NOT NULL DEFAULT 0, leased_at TIMESTAMPTZ NOT NULL, last_claimed_at TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL, PRIMARY KEY (queue, claimer_slot));
CREATE INDEX idx_qel_old_queue_claimer_leases_owner ON qel_old.queue_claimer_leases (queue, owner_instance_id, expires_at);
CREATE TABLE qel_old.queue_terminal_rollups (
    queue TEXT NOT NULL, priority SMALLINT NOT NULL, pruned_completed_count BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY (queue, priority));
INSERT INTO qel_old.queue_terminal_rollups VALUES ('mail', 2, 3);

CREATE TABLE qel_old.ready_segments (
    ready_slot INT NOT NULL, ready_generation BIGINT NOT NULL, queue TEXT NOT NULL, priority SMALLINT NOT NULL,
    enqueue_shard SMALLINT NOT NULL DEFAULT 0, first_lane_seq BIGINT NOT NULL, next_lane_seq BIGINT NOT NULL,
    first_run_at TIMESTAMPTZ NOT NULL, created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
    PRIMARY KEY (ready_slot, ready_generation, queue, priority, enqueue_shard, first_lane_seq));
CREATE INDEX idx_qel_old_ready_segments_lane_next ON qel_old.ready_segments (queue, priority, next_lane_seq);
CREATE INDEX idx_qel_old_ready_segments_slot ON qel_old.ready_segments (ready_slot);
INSERT INTO qel_old.ready_segments (ready_slot, ready_generation, queue, priority, first_lane_seq, next_lane_seq, first_run_at)
VALUES (2, 5, 'mail', 2, 1, 4, '2030-01-01Z');

-- Ready lanes 1..6 and 8 of one lane; lanes 1..3 have the old segment.
-- Job 206 (lane 6) was retried as lane 8 with run lease 1.
CREATE TABLE qel_old.ready_entries (
    ready_slot INT NOT NULL, ready_generation BIGINT NOT NULL, job_id BIGINT NOT NULL, kind TEXT NOT NULL,
    queue TEXT NOT NULL, args JSONB NOT NULL DEFAULT '{}', priority SMALLINT NOT NULL,
    attempt SMALLINT NOT NULL DEFAULT 0, run_lease BIGINT NOT NULL DEFAULT 0, max_attempts SMALLINT NOT NULL DEFAULT 25,
    lane_seq BIGINT NOT NULL, enqueue_shard SMALLINT NOT NULL DEFAULT 0,
    run_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(), attempted_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(), unique_key BYTEA, unique_states TEXT, payload JSONB,
    PRIMARY KEY (ready_slot, queue, priority, enqueue_shard, lane_seq)) PARTITION BY LIST (ready_slot);
CREATE TABLE qel_old.ready_entries_2 PARTITION OF qel_old.ready_entries FOR VALUES IN (2);
INSERT INTO qel_old.ready_entries (ready_slot, ready_generation, job_id, kind, queue, args, priority, run_lease, lane_seq, run_at)
VALUES (2, 5, 201, 'send', 'mail', '{"n": 1}', 2, 0, 1, '2030-01-01Z'),
       (2, 5, 202, 'send', 'mail', '{"n": 2}', 2, 0, 2, '2030-01-01Z'),
       (2, 5, 203, 'send', 'mail', '{"n": 3}', 2, 0, 3, '2030-01-01Z'),
       (2, 5, 204, 'send', 'mail', '{"n": 4}', 2, 0, 4, '2030-01-01Z'),
       (2, 5, 205, 'send', 'mail', '{"n": 5}', 2, 0, 5, '2030-01-01Z'),
       (2, 5, 206, 'send', 'mail', '{"n": 6}', 2, 0, 6, '2030-01-02Z'),
       (2, 5, 206, 'send', 'mail', '{"n": 6}', 2, 1, 8, '2030-01-01Z');

-- Claims of the shape whose receipt identity was claim_seq; lanes 1 and 2
-- were claimed at an aged priority of 1.
CREATE TABLE qel_old.lease_claims (
    claim_slot INT NOT NULL, claim_seq BIGINT NOT NULL, job_id BIGINT NOT NULL, run_lease BIGINT NOT NULL,
    ready_slot INT NOT NULL, ready_generation BIGINT NOT NULL, queue TEXT NOT NULL, priority SMALLINT NOT NULL,
    attempt SMALLINT NOT NULL, max_attempts SMALLINT NOT NULL, lane_seq BIGINT NOT NULL,
    claimed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(), materialized_at TIMESTAMPTZ,
    PRIMARY KEY (claim_slot, job_id, run_lease)) PARTITION BY LIST (claim_slot);
CREATE TABLE qel_old.lease_claims_1 PARTITION OF qel_old.lease_claims FOR VALUES IN (1);
INSERT INTO qel_old.lease_claims (claim_slot, claim_seq, job_id, run_lease, ready_slot, ready_generation, queue,
                                  priority, attempt, max_attempts, lane_seq, claimed_at)
VALUES (1, 41, 201, 1, 2, 5, 'mail', 1, 1, 25, 1, '2030-01-01 00:01Z'),
       (1, 42, 202, 1, 2, 5, 'mail', 1, 1, 25, 2, '2030-01-01 00:02Z');

CREATE TABLE qel_old.lease_claim_closure_batches (
    claim_slot INT NOT NULL, batch_id BIGINT NOT NULL, outcome TEXT NOT NULL, closed_count INT NOT NULL,
    claim_seqs BIGINT[] NOT NULL, closed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
    PRIMARY KEY (claim_slot, batch_id)) PARTITION BY LIST (claim_slot);
CREATE TABLE qel_old.lease_claim_closure_batches_1 PARTITION OF qel_old.lease_claim_closure_batches FOR VALUES IN (1);
CREATE INDEX idx_qel_old_lease_claim_closure_batches_1_receipt_ids ON qel_old.lease_claim_closure_batches_1 (claim_seqs);
INSERT INTO qel_old.lease_claim_closure_batches VALUES (1, 1, 'completed', 3, '{44,41,42}', '2030-01-01Z');

-- Lane 3 completed into the compact history, under claim slot 1.
CREATE TABLE qel_old.receipt_completion_batches (
    ready_slot INT NOT NULL, ready_generation BIGINT NOT NULL, batch_id BIGINT NOT NULL, claim_slot INT NOT NULL,
    queue TEXT NOT NULL, priority SMALLINT NOT NULL, enqueue_shard SMALLINT NOT NULL DEFAULT 0,
    completed_count INT NOT NULL, job_ids BIGINT[] NOT NULL, run_leases BIGINT[] NOT NULL, lane_seqs BIGINT[] NOT NULL,
    attempts SMALLINT[] NOT NULL, attempted_ats TIMESTAMPTZ[] NOT NULL,
    finalized_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
    PRIMARY KEY (ready_slot, batch_id)) PARTITION BY LIST (ready_slot);
CREATE TABLE qel_old.receipt_completion_batches_2 PARTITION OF qel_old.receipt_completion_batches FOR VALUES IN (2);
CREATE INDEX idx_qel_old_receipt_completion_batches_2_job_ids ON qel_old.receipt_completion_batches_2 USING gin (job_ids);
INSERT INTO qel_old.receipt_completion_batches
VALUES (2, 5, 1, 1, 'mail', 2, 0, 1, '{203}', '{1}', '{3}', '{1}', '{2030-01-01 00:03Z}', '2030-01-01 00:04Z');

-- Narrow terminal history: lane 4's job completed.
CREATE TABLE qel_old.done_entries (
    ready_slot INT NOT NULL, ready_generation BIGINT NOT NULL, job_id BIGINT NOT NULL, kind TEXT NOT NULL,
    queue TEXT NOT NULL, args JSONB NOT NULL DEFAULT '{}', priority SMALLINT NOT NULL,
    attempt SMALLINT NOT NULL DEFAULT 1, run_lease BIGINT NOT NULL DEFAULT 1,
    max_attempts SMALLINT NOT NULL DEFAULT 25, lane_seq BIGINT NOT NULL,
    run_at TIMESTAMPTZ NOT NULL DEFAULT now(), finalized_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (ready_slot, queue, priority, lane_seq)) PARTITION BY LIST (ready_slot);
CREATE TABLE qel_old.done_entries_2 PARTITION OF qel_old.done_entries FOR VALUES IN (2);
INSERT INTO qel_old.done_entries (ready_slot, ready_generation, job_id, kind, queue, priority, lane_seq, finalized_at)
VALUES (2, 5, 204, 'send', 'mail', 2, 4, '2030-01-01 00:05Z');

-- Unstriped live counts that hold rows.
CREATE TABLE qel_old.queue_terminal_live_counts (
    ready_slot INT NOT NULL, queue TEXT NOT NULL, priority SMALLINT NOT NULL, enqueue_shard SMALLINT NOT NULL,
    live_terminal_count BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (ready_slot, queue, priority, enqueue_shard));
INSERT INTO qel_old.queue_terminal_live_counts VALUES (2, 'mail', 2, 0, 1);

CREATE TABLE qel_old.deferred_jobs (
    job_id BIGINT PRIMARY KEY, kind TEXT NOT NULL, queue TEXT NOT NULL, priority SMALLINT NOT NULL,
    run_at TIMESTAMPTZ NOT NULL);
INSERT INTO qel_old.deferred_jobs VALUES (300, 'later', 'mail', 2, '2031-01-01Z');

-- A terminal view of fewer columns.
CREATE VIEW qel_old.terminal_jobs AS SELECT d.job_id, d.queue, d.state_text FROM (
    SELECT job_id, queue, 'completed'::text AS state_text FROM qel_old.done_entries) AS d;

-- A claim allocator of an older result type marks the schema as a substrate.
CREATE FUNCTION qel_old.claim_ready_runtime(p_queue TEXT, p_max_batch BIGINT, p_deadline_secs DOUBLE PRECISION,
                                            p_aging_secs DOUBLE PRECISION)
RETURNS TABLE (job_id BIGINT) LANGUAGE sql AS $$ SELECT NULL::bigint WHERE FALSE $$;

SELECT is(pg_temp.error_of($$SELECT qel.install_queue_storage_substrate('qel_old', 4, 2, 2, TRUE)$$), 'no error',
          'installing over the older shapes succeeds');

-- Ready segments: partitioned now, the old row back, the uncovered runs
-- backfilled per run_at without overlapping the old segment.
SELECT is((SELECT relkind::text FROM pg_class WHERE oid = 'qel_old.ready_segments'::regclass), 'p',
          'ready_segments is partitioned');
SELECT is(to_regclass('qel_old.ready_segments_unpartitioned'), NULL, 'the moved-aside table is gone');
SELECT results_eq(
    $$SELECT ready_slot, ready_generation, first_lane_seq, next_lane_seq, first_run_at
      FROM qel_old.ready_segments ORDER BY first_lane_seq$$,
    $$VALUES (2, 5::bigint, 1::bigint, 4::bigint, '2030-01-01Z'::timestamptz),
             (2, 5::bigint, 4::bigint, 6::bigint, '2030-01-01Z'::timestamptz),
             (2, 5::bigint, 6::bigint, 7::bigint, '2030-01-02Z'::timestamptz),
             (2, 5::bigint, 8::bigint, 9::bigint, '2030-01-01Z'::timestamptz)$$,
    'the old segment survives; runs of consecutive lanes with one run_at become segments');
SELECT is(pg_get_indexdef('qel_old.idx_qel_old_ready_segments_lane_next'::regclass),
          'CREATE INDEX idx_qel_old_ready_segments_lane_next ON ONLY qel_old.ready_segments USING btree (queue, priority, enqueue_shard, next_lane_seq, first_lane_seq)',
          'the segment indexes are those of the partitioned table');

-- Claims: claim_seq became the receipt id.
SELECT results_eq(
    $$SELECT job_id, receipt_id, enqueue_shard FROM qel_old.lease_claims ORDER BY job_id$$,
    $$VALUES (201::bigint, 41::bigint, 0::smallint), (202::bigint, 42::bigint, 0::smallint)$$,
    'claims keep their identity as receipt_id');
SELECT is(pg_temp.columns('qel_old.lease_claims'),
          'attempt, claim_slot, claimed_at, closed_at, deadline_at, enqueue_shard, job_id, lane_seq, materialized_at, max_attempts, priority, queue, ready_generation, ready_slot, receipt_id, run_lease',
          'claims gained the receipt columns');
SELECT is(
    (SELECT a.attnotnull || ' ' || pg_get_expr(d.adbin, d.adrelid)
     FROM pg_attribute AS a JOIN pg_attrdef AS d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
     WHERE a.attrelid = 'qel_old.lease_claims'::regclass AND a.attname = 'receipt_id'),
    'true nextval(''qel_old.lease_claim_receipt_id_seq''::regclass)',
    'new receipts take their id from the receipt sequence');
SELECT is((SELECT count(*) FROM pg_inherits WHERE inhparent = 'qel_old.lease_claims'::regclass), 2::bigint,
          'claims gained the missing partition');

-- Closure batches: claim_seqs became receipt_ids, with exact ranges.
SELECT results_eq(
    $$SELECT receipt_ids, receipt_ranges FROM qel_old.lease_claim_closure_batches$$,
    $$VALUES ('{44,41,42}'::bigint[], '{[41,43),[44,45)}'::int8multirange)$$,
    'closure batches carry receipt_ids and their merged ranges');
SELECT ok((SELECT attnotnull FROM pg_attribute
           WHERE attrelid = 'qel_old.lease_claim_closure_batches'::regclass AND attname = 'receipt_ranges')
          AND to_regclass('qel_old.idx_qel_old_lease_claim_closure_batches_1_receipt_ids') IS NULL
          AND to_regclass('qel_old.idx_qel_old_lease_claim_closure_batches_1_receipt_ranges') IS NOT NULL,
          'receipt_ranges is required and indexed; the old receipt-ids index is gone');
SELECT ok(to_regclass('qel_old.idx_qel_old_receipt_completion_batches_2_job_ids') IS NULL
          AND to_regclass('qel_old.idx_qel_old_receipt_completion_batches_2_lane') IS NOT NULL,
          'completion batches lose their job-ids index and gain the lane index');

-- Terminal rows: the wide columns are optional now and read from the ready row.
SELECT is(pg_temp.columns('qel_old.done_entries'),
          'args, attempt, attempted_at, created_at, enqueue_shard, finalized_at, job_id, kind, lane_seq, max_attempts, payload, priority, queue, ready_generation, ready_slot, run_at, run_lease, state, unique_key, unique_states',
          'done_entries gained the wide columns');
SELECT is_empty(
    $$SELECT attname FROM pg_attribute
      WHERE attrelid = 'qel_old.done_entries'::regclass
        AND attname IN ('args', 'max_attempts', 'run_at', 'created_at') AND (attnotnull OR atthasdef)$$,
    'args, max_attempts, run_at and created_at are nullable without defaults');
INSERT INTO qel_old.done_entries (ready_slot, ready_generation, job_id, kind, queue, priority, lane_seq, state)
VALUES (2, 5, 205, 'send', 'mail', 2, 5, 'failed');
SELECT results_eq(
    $$SELECT state, args, max_attempts, run_at FROM qel_old.terminal_jobs WHERE job_id = 205$$,
    $$VALUES ('failed'::qel.job_state, '{"n": 5}'::jsonb, 25::smallint, '2030-01-01Z'::timestamptz)$$,
    'a narrow terminal row reads its wide columns from its ready row');
DELETE FROM qel_old.done_entries WHERE job_id = 205;
SELECT is((SELECT count(*) FROM pg_attribute WHERE attrelid = 'qel_old.terminal_jobs'::regclass AND attnum > 0),
          20::bigint, 'a terminal view of an older shape is replaced by the full one');

-- Counts of the unstriped shape: kept, re-keyed, no longer trusted.
SELECT is(
    (SELECT pg_get_constraintdef(oid) FROM pg_constraint
     WHERE conrelid = 'qel_old.queue_terminal_live_counts'::regclass AND conname = 'queue_terminal_live_counts_pkey'),
    'PRIMARY KEY (ready_slot, queue, priority, enqueue_shard, counter_bucket)',
    'the live counts are keyed by counter bucket');
SELECT results_eq($$SELECT ready_slot, counter_bucket, live_terminal_count FROM qel_old.queue_terminal_live_counts$$,
                  $$VALUES (2, 0::smallint, 1::bigint)$$,
                  'their rows are kept in bucket 0');
SELECT is((SELECT terminal_counter_trusted_at FROM qel_old.queue_ring_state), NULL,
          'and the trust marker is cleared');

-- Smaller conversions.
SELECT is(pg_get_indexdef('qel_old.idx_qel_old_queue_claimer_leases_owner'::regclass),
          'CREATE INDEX idx_qel_old_queue_claimer_leases_owner ON qel_old.queue_claimer_leases USING btree (queue, owner_instance_id)',
          'the claimer owner index no longer covers expires_at');
SELECT results_eq($$SELECT queue, priority, pruned_completed_count, pruned_failed_count FROM qel_old.queue_terminal_rollups$$,
                  $$VALUES ('mail', 2::smallint, 3::bigint, 0::bigint)$$,
                  'rollups gained pruned_failed_count');
SELECT results_eq(
    $$SELECT slot, generation, rescue_cursor_claimed_at, deadline_cursor_run_lease FROM qel_old.claim_ring_slots ORDER BY slot$$,
    $$VALUES (0, 3::bigint, '-infinity'::timestamptz, 0::bigint), (1, 3::bigint, '-infinity'::timestamptz, 0::bigint)$$,
    'claim slots gained their rescue cursors and kept their generations');
SELECT results_eq(
    $$SELECT job_id, state, args, attempt, run_lease, max_attempts FROM qel_old.deferred_jobs$$,
    $$VALUES (300::bigint, 'scheduled'::qel.job_state, '{}'::jsonb, 0::smallint, 0::bigint, 25::smallint)$$,
    'deferred jobs gained their columns with defaults');
SELECT results_eq(
    $$SELECT current_slot, generation, slot_count FROM qel_old.queue_ring_state
      UNION ALL SELECT current_slot, generation, slot_count FROM qel_old.claim_ring_state$$,
    $$VALUES (2, 5::bigint, 4), (1, 3::bigint, 2)$$,
    'existing ring states are not rewritten');

-- The claim allocator of the older result type was replaced, not overloaded.
SELECT is((SELECT count(*) FROM pg_proc WHERE pronamespace = 'qel_old'::regnamespace AND proname = 'claim_ready_runtime'),
          1::bigint, 'there is one claim allocator');
SELECT ok(position('claim_batch_index' IN pg_get_function_result(
              'qel_old.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) > 0,
          'with the current result type');

-- Claim-attempt evidence: from claims (at the ready row's priority), from
-- completion batches, and from later attempts of the same job.
SELECT set_eq(
    $$SELECT ready_slot, ready_generation, queue, priority, enqueue_shard, claim_slot,
             first_lane_seq, next_lane_seq, claimed_count, lane_ranges::text AS lane_ranges
      FROM qel_old.ready_claim_attempt_batches$$,
    $$VALUES (2, 5::bigint, 'mail', 2::smallint, 0::smallint, 1, 1::bigint, 3::bigint, 2, '{[1,3)}'),
             (2, 5::bigint, 'mail', 2::smallint, 0::smallint, 1, 3::bigint, 4::bigint, 1, '{[3,4)}'),
             (2, 5::bigint, 'mail', 2::smallint, 0::smallint, NULL, 4::bigint, 7::bigint, 2, '{[4,5),[6,7)}')$$,
    'spent lanes are recorded as claim-attempt batches');
SELECT results_eq(
    $$SELECT claimed_at FROM qel_old.ready_claim_attempt_batches WHERE claim_slot = 1 ORDER BY first_lane_seq$$,
    $$VALUES ('2030-01-01 00:02Z'::timestamptz), ('2030-01-01 00:04Z'::timestamptz)$$,
    'their claim time is the latest claim, or the completion time');

-- Again: nothing new; then new evidence adds only what is not covered.
CREATE TEMP TABLE batches_before AS SELECT * FROM qel_old.ready_claim_attempt_batches;
CREATE TEMP TABLE segments_before AS SELECT * FROM qel_old.ready_segments;
SELECT qel.install_queue_storage_substrate('qel_old', 4, 2, 2, TRUE) IS NULL AS installed_again \gset
SELECT set_eq($$SELECT * FROM qel_old.ready_claim_attempt_batches$$, $$SELECT * FROM batches_before$$,
              'a second install adds no claim-attempt batch');
SELECT set_eq($$SELECT * FROM qel_old.ready_segments$$, $$SELECT * FROM segments_before$$,
              'nor a segment');
INSERT INTO qel_old.dlq_entries (job_id, kind, queue, priority, run_lease, dlq_reason, original_run_lease)
VALUES (205, 'send', 'mail', 2, 1, 'manual', 1);
SELECT qel.install_queue_storage_substrate('qel_old', 4, 2, 2, TRUE) IS NULL AS installed_again \gset
SELECT set_eq(
    $$SELECT first_lane_seq, next_lane_seq, claimed_count, lane_ranges::text AS lane_ranges
      FROM qel_old.ready_claim_attempt_batches EXCEPT SELECT first_lane_seq, next_lane_seq, claimed_count, lane_ranges::text
      FROM batches_before$$,
    $$VALUES (5::bigint, 6::bigint, 1, '{[5,6)}')$$,
    'a dead-letter row of the next attempt spends lane 5, and only lane 5 is added');

-- An unpartitioned ready_segments beside a leftover moved-aside table stops
-- the install; nothing changes.
CREATE SCHEMA qel_stuck;
CREATE TABLE qel_stuck.ready_segments (ready_slot INT);
CREATE TABLE qel_stuck.ready_segments_unpartitioned (ready_slot INT);
CREATE TEMP TABLE stuck_before AS SELECT oid, relname, relkind FROM pg_class WHERE relnamespace = 'qel_stuck'::regnamespace;
SELECT is(pg_temp.error_of($$SELECT qel.install_queue_storage_substrate('qel_stuck', 4, 2, 2, FALSE)$$),
          '55000: install_queue_storage_substrate: cannot convert qel_stuck.ready_segments while qel_stuck.ready_segments_unpartitioned already exists',
          'a leftover ready_segments_unpartitioned stops the conversion');
SELECT set_eq($$SELECT oid, relname, relkind FROM pg_class WHERE relnamespace = 'qel_stuck'::regnamespace$$,
              $$SELECT oid, relname, relkind FROM stuck_before$$,
              'and the schema is left as it was');

SELECT * FROM finish();
ROLLBACK;

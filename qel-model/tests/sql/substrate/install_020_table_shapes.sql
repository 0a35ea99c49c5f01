-- Column shapes, keys, checks and catalog comments of the substrate tables,
-- which worker runtimes rely on column for column; and a custom substrate
-- has the very same shapes.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(7);

-- "column type [not null] [default expr]", in column order.
CREATE FUNCTION pg_temp.shape(p_table REGCLASS)
RETURNS TEXT LANGUAGE sql AS $$
    SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod)
                      || CASE WHEN a.attnotnull THEN ' not null' ELSE '' END
                      || COALESCE(' default ' || pg_get_expr(d.adbin, d.adrelid), ''),
                      ', ' ORDER BY a.attnum)
    FROM pg_attribute AS a
    LEFT JOIN pg_attrdef AS d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
    WHERE a.attrelid = p_table AND a.attnum > 0 AND NOT a.attisdropped
$$;

CREATE TEMP TABLE expected_shape (tbl TEXT, shape TEXT);
INSERT INTO expected_shape VALUES
('queue_ring_state', 'singleton boolean not null default true, current_slot integer not null, generation bigint not null, slot_count integer not null, terminal_counter_trusted_at timestamp with time zone'),
('lease_ring_state', 'singleton boolean not null default true, current_slot integer not null, generation bigint not null, slot_count integer not null'),
('claim_ring_state', 'singleton boolean not null default true, current_slot integer not null, generation bigint not null, slot_count integer not null'),
('queue_ring_slots', 'slot integer not null, generation bigint not null'),
('lease_ring_slots', 'slot integer not null, generation bigint not null'),
('claim_ring_slots', 'slot integer not null, generation bigint not null, '
    || 'rescue_cursor_claimed_at timestamp with time zone not null default ''-infinity''::timestamp with time zone, '
    || 'rescue_cursor_job_id bigint not null default 0, rescue_cursor_run_lease bigint not null default 0, '
    || 'deadline_cursor_deadline_at timestamp with time zone not null default ''-infinity''::timestamp with time zone, '
    || 'deadline_cursor_job_id bigint not null default 0, deadline_cursor_run_lease bigint not null default 0'),
('queue_lanes', 'queue text not null, priority smallint not null, next_seq bigint not null default 1, '
    || 'claim_seq bigint not null default 1, pruned_completed_count bigint not null default 0'),
('queue_enqueue_heads', 'queue text not null, priority smallint not null, enqueue_shard smallint not null default 0, '
    || 'next_seq bigint not null default 1, seq_name text'),
('queue_claim_heads', 'queue text not null, priority smallint not null, enqueue_shard smallint not null default 0, '
    || 'claim_seq bigint not null default 1, seq_name text, ready_segment_slot integer, '
    || 'ready_segment_generation bigint, ready_segment_next_lane_seq bigint'),
('ready_segments', 'ready_slot integer not null, ready_generation bigint not null, queue text not null, '
    || 'priority smallint not null, enqueue_shard smallint not null default 0, first_lane_seq bigint not null, '
    || 'next_lane_seq bigint not null, first_run_at timestamp with time zone not null, '
    || 'created_at timestamp with time zone not null default clock_timestamp()'),
('ready_entries', 'ready_slot integer not null, ready_generation bigint not null, job_id bigint not null, '
    || 'kind text not null, queue text not null, args jsonb not null default ''{}''::jsonb, priority smallint not null, '
    || 'attempt smallint not null default 0, run_lease bigint not null default 0, '
    || 'max_attempts smallint not null default 25, lane_seq bigint not null, enqueue_shard smallint not null default 0, '
    || 'run_at timestamp with time zone not null default clock_timestamp(), attempted_at timestamp with time zone, '
    || 'created_at timestamp with time zone not null default clock_timestamp(), unique_key bytea, '
    || 'unique_states text, payload jsonb'),
('ready_tombstones', 'ready_slot integer not null, ready_generation bigint not null, queue text not null, '
    || 'priority smallint not null, enqueue_shard smallint not null default 0, lane_seq bigint not null, '
    || 'job_id bigint not null, tombstoned_at timestamp with time zone not null default clock_timestamp()'),
('ready_claim_attempt_batches', 'ready_slot integer not null, ready_generation bigint not null, '
    || 'batch_id bigint not null default nextval(''qel.ready_claim_attempt_batch_id_seq''::regclass), '
    || 'queue text not null, priority smallint not null, enqueue_shard smallint not null default 0, '
    || 'claim_slot integer, first_lane_seq bigint not null, next_lane_seq bigint not null, '
    || 'claimed_count integer not null, lane_ranges int8multirange not null, '
    || 'claimed_at timestamp with time zone not null default clock_timestamp()'),
('deferred_jobs', 'job_id bigint not null, kind text not null, queue text not null, '
    || 'args jsonb not null default ''{}''::jsonb, state qel.job_state not null, priority smallint not null, '
    || 'attempt smallint not null default 0, run_lease bigint not null default 0, '
    || 'max_attempts smallint not null default 25, run_at timestamp with time zone not null, '
    || 'attempted_at timestamp with time zone, finalized_at timestamp with time zone, '
    || 'created_at timestamp with time zone not null default clock_timestamp(), unique_key bytea, '
    || 'unique_states text, payload jsonb'),
('leases', 'lease_slot integer not null, lease_generation bigint not null, ready_slot integer not null, '
    || 'ready_generation bigint not null, job_id bigint not null, queue text not null, '
    || 'state qel.job_state not null default ''running''::qel.job_state, priority smallint not null, '
    || 'attempt smallint not null default 1, run_lease bigint not null default 1, '
    || 'max_attempts smallint not null default 25, lane_seq bigint not null, enqueue_shard smallint not null default 0, '
    || 'heartbeat_at timestamp with time zone, deadline_at timestamp with time zone, '
    || 'attempted_at timestamp with time zone, callback_id uuid, callback_timeout_at timestamp with time zone'),
('attempt_state', 'job_id bigint not null, run_lease bigint not null, heartbeat_at timestamp with time zone, '
    || 'progress jsonb, callback_filter text, callback_on_complete text, callback_on_fail text, '
    || 'callback_transform text, callback_result jsonb, '
    || 'updated_at timestamp with time zone not null default clock_timestamp()'),
('lease_claims', 'claim_slot integer not null, '
    || 'receipt_id bigint not null default nextval(''qel.lease_claim_receipt_id_seq''::regclass), '
    || 'job_id bigint not null, run_lease bigint not null, ready_slot integer not null, '
    || 'ready_generation bigint not null, queue text not null, priority smallint not null, '
    || 'attempt smallint not null, max_attempts smallint not null, lane_seq bigint not null, '
    || 'enqueue_shard smallint not null default 0, '
    || 'claimed_at timestamp with time zone not null default clock_timestamp(), '
    || 'materialized_at timestamp with time zone, closed_at timestamp with time zone, '
    || 'deadline_at timestamp with time zone'),
('lease_claim_batches', 'claim_slot integer not null, '
    || 'batch_id bigint not null default nextval(''qel.lease_claim_batch_id_seq''::regclass), '
    || 'ready_slot integer not null, ready_generation bigint not null, queue text not null, '
    || 'priority smallint not null, enqueue_shard smallint not null default 0, claimed_count integer not null, '
    || 'job_ids bigint[] not null, run_leases bigint[] not null, receipt_ids bigint[] not null, '
    || 'lane_seqs bigint[] not null, attempts smallint[] not null, max_attempts smallint[] not null, '
    || 'receipt_ranges int8multirange not null, deadline_at timestamp with time zone, '
    || 'claimed_at timestamp with time zone not null default clock_timestamp()'),
('lease_claim_closures', 'claim_slot integer not null, job_id bigint not null, run_lease bigint not null, '
    || 'outcome text not null, closed_at timestamp with time zone not null default clock_timestamp()'),
('lease_claim_closure_batches', 'claim_slot integer not null, ready_slot integer, ready_generation bigint, '
    || 'batch_id bigint not null default nextval(''qel.lease_claim_closure_batch_id_seq''::regclass), '
    || 'outcome text not null, closed_count integer not null, receipt_ids bigint[] not null, '
    || 'receipt_ranges int8multirange not null, '
    || 'closed_at timestamp with time zone not null default clock_timestamp()'),
('queue_claimer_leases', 'queue text not null, claimer_slot smallint not null, owner_instance_id uuid not null, '
    || 'lease_epoch bigint not null default 0, leased_at timestamp with time zone not null, '
    || 'last_claimed_at timestamp with time zone not null, expires_at timestamp with time zone not null'),
('queue_claimer_state', 'queue text not null, target_claimers smallint not null, '
    || 'updated_at timestamp with time zone not null'),
('done_entries', 'ready_slot integer not null, ready_generation bigint not null, job_id bigint not null, '
    || 'kind text not null, queue text not null, args jsonb, '
    || 'state qel.job_state not null default ''completed''::qel.job_state, priority smallint not null, '
    || 'attempt smallint not null default 1, run_lease bigint not null default 1, max_attempts smallint, '
    || 'lane_seq bigint not null, enqueue_shard smallint not null default 0, run_at timestamp with time zone, '
    || 'attempted_at timestamp with time zone, '
    || 'finalized_at timestamp with time zone not null default clock_timestamp(), '
    || 'created_at timestamp with time zone, unique_key bytea, unique_states text, payload jsonb'),
('receipt_completion_batches', 'ready_slot integer not null, ready_generation bigint not null, '
    || 'batch_id bigint not null default nextval(''qel.receipt_completion_batch_id_seq''::regclass), '
    || 'claim_slot integer not null, queue text not null, priority smallint not null, '
    || 'enqueue_shard smallint not null default 0, completed_count integer not null, job_ids bigint[] not null, '
    || 'run_leases bigint[] not null, lane_seqs bigint[] not null, attempts smallint[] not null, '
    || 'attempted_ats timestamp with time zone[] not null, '
    || 'finalized_at timestamp with time zone not null default clock_timestamp()'),
('receipt_completion_tombstones', 'ready_slot integer not null, ready_generation bigint not null, '
    || 'job_id bigint not null, run_lease bigint not null, queue text not null, priority smallint not null, '
    || 'enqueue_shard smallint not null default 0, lane_seq bigint not null, '
    || 'deleted_at timestamp with time zone not null default clock_timestamp()'),
('queue_terminal_live_counts', 'ready_slot integer not null, queue text not null, priority smallint not null, '
    || 'enqueue_shard smallint not null, counter_bucket smallint not null default 0, '
    || 'live_terminal_count bigint not null default 0'),
('queue_terminal_count_deltas', 'ready_slot integer not null, ready_generation bigint not null, '
    || 'queue text not null, priority smallint not null, enqueue_shard smallint not null, '
    || 'counter_bucket smallint not null default 0, terminal_delta bigint not null, '
    || 'recorded_at timestamp with time zone not null default clock_timestamp()'),
('queue_terminal_rollups', 'queue text not null, priority smallint not null, '
    || 'pruned_completed_count bigint not null default 0, pruned_failed_count bigint not null default 0'),
('dlq_entries', 'job_id bigint not null, kind text not null, queue text not null, '
    || 'args jsonb not null default ''{}''::jsonb, state qel.job_state not null default ''failed''::qel.job_state, '
    || 'priority smallint not null, attempt smallint not null default 1, run_lease bigint not null default 1, '
    || 'max_attempts smallint not null default 25, '
    || 'run_at timestamp with time zone not null default clock_timestamp(), attempted_at timestamp with time zone, '
    || 'finalized_at timestamp with time zone not null default clock_timestamp(), '
    || 'created_at timestamp with time zone not null default clock_timestamp(), unique_key bytea, '
    || 'unique_states text, payload jsonb, dlq_reason text not null, '
    || 'dlq_at timestamp with time zone not null default clock_timestamp(), original_run_lease bigint not null');

SELECT set_eq(
    $$SELECT tbl, pg_temp.shape(format('qel.%I', tbl)::regclass) AS shape FROM expected_shape$$,
    $$SELECT tbl, shape FROM expected_shape$$,
    'every substrate table has its columns, types, nullability and defaults in order');

SELECT set_eq(
    $$SELECT c.conrelid::regclass::text AS tbl, pg_get_constraintdef(c.oid) AS def
      FROM pg_constraint AS c
      WHERE c.contype = 'p' AND c.conrelid IN (SELECT format('qel.%I', tbl)::regclass FROM expected_shape)$$,
    $$VALUES
      ('qel.queue_ring_state', 'PRIMARY KEY (singleton)'),
      ('qel.lease_ring_state', 'PRIMARY KEY (singleton)'),
      ('qel.claim_ring_state', 'PRIMARY KEY (singleton)'),
      ('qel.queue_ring_slots', 'PRIMARY KEY (slot)'),
      ('qel.lease_ring_slots', 'PRIMARY KEY (slot)'),
      ('qel.claim_ring_slots', 'PRIMARY KEY (slot)'),
      ('qel.queue_lanes', 'PRIMARY KEY (queue, priority)'),
      ('qel.queue_enqueue_heads', 'PRIMARY KEY (queue, priority, enqueue_shard)'),
      ('qel.queue_claim_heads', 'PRIMARY KEY (queue, priority, enqueue_shard)'),
      ('qel.ready_segments', 'PRIMARY KEY (ready_slot, ready_generation, queue, priority, enqueue_shard, first_lane_seq)'),
      ('qel.ready_entries', 'PRIMARY KEY (ready_slot, queue, priority, enqueue_shard, lane_seq)'),
      ('qel.ready_tombstones', 'PRIMARY KEY (ready_slot, queue, priority, enqueue_shard, lane_seq, ready_generation)'),
      ('qel.ready_claim_attempt_batches', 'PRIMARY KEY (ready_slot, batch_id)'),
      ('qel.deferred_jobs', 'PRIMARY KEY (job_id)'),
      ('qel.leases', 'PRIMARY KEY (lease_slot, queue, priority, enqueue_shard, lane_seq)'),
      ('qel.attempt_state', 'PRIMARY KEY (job_id, run_lease)'),
      ('qel.lease_claims', 'PRIMARY KEY (claim_slot, job_id, run_lease)'),
      ('qel.lease_claim_batches', 'PRIMARY KEY (claim_slot, batch_id)'),
      ('qel.lease_claim_closures', 'PRIMARY KEY (claim_slot, job_id, run_lease)'),
      ('qel.lease_claim_closure_batches', 'PRIMARY KEY (claim_slot, batch_id)'),
      ('qel.queue_claimer_leases', 'PRIMARY KEY (queue, claimer_slot)'),
      ('qel.queue_claimer_state', 'PRIMARY KEY (queue)'),
      ('qel.done_entries', 'PRIMARY KEY (ready_slot, queue, priority, enqueue_shard, lane_seq)'),
      ('qel.receipt_completion_batches', 'PRIMARY KEY (ready_slot, batch_id)'),
      ('qel.receipt_completion_tombstones', 'PRIMARY KEY (ready_slot, job_id, run_lease)'),
      ('qel.queue_terminal_live_counts', 'PRIMARY KEY (ready_slot, queue, priority, enqueue_shard, counter_bucket)'),
      ('qel.queue_terminal_rollups', 'PRIMARY KEY (queue, priority)'),
      ('qel.dlq_entries', 'PRIMARY KEY (job_id)')$$,
    'primary keys; queue_terminal_count_deltas has none');
SELECT is(
    (SELECT conname::text FROM pg_constraint
     WHERE conrelid = 'qel.queue_terminal_live_counts'::regclass AND contype = 'p'),
    'queue_terminal_live_counts_pkey',
    'the live-count key carries its fixed name');
SELECT is(
    (SELECT count(*) FROM pg_constraint
     WHERE conrelid = 'qel.queue_terminal_count_deltas'::regclass
       AND conname = 'queue_terminal_count_deltas_nonzero' AND pg_get_constraintdef(oid) = 'CHECK ((terminal_delta <> 0))'),
    1::bigint,
    'the delta ledger refuses zero deltas by its named check');

SELECT is(
    (SELECT string_agg(attname, ', ' ORDER BY attnum) FROM pg_attribute
     WHERE attrelid = 'qel.terminal_jobs'::regclass AND attnum > 0),
    'ready_slot, ready_generation, job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, '
    || 'lane_seq, enqueue_shard, run_at, attempted_at, finalized_at, created_at, unique_key, unique_states, payload',
    'terminal_jobs has its columns in order');

SELECT set_eq(
    $$SELECT CASE WHEN d.objsubid = 0 THEN c.relname::text ELSE c.relname || '.' || a.attname END AS obj,
             d.description AS comment
      FROM pg_description AS d
      JOIN pg_class AS c ON c.oid = d.objoid AND d.classoid = 'pg_class'::regclass
      LEFT JOIN pg_attribute AS a ON a.attrelid = c.oid AND a.attnum = d.objsubid
      WHERE c.relnamespace = 'qel'::regnamespace
        AND c.relname IN ('ready_segments', 'ready_claim_attempt_batches', 'ready_tombstones', 'claim_ring_slots',
                          'lease_claims', 'lease_claim_batches', 'lease_claim_closure_batches',
                          'receipt_completion_batches', 'receipt_completion_tombstones',
                          'queue_terminal_count_deltas')$$,
    $$VALUES
      ('ready_segments', 'Append-only lane segment map from committed ready lane ranges to queue ring slot/generation. Claim uses this compact control plane to target a ready slot/generation before validating ready_entries; queue-ring prune truncates segment children with the matching ready slot.'),
      ('ready_segments.first_lane_seq', 'Inclusive first lane sequence covered by this committed ready segment.'),
      ('ready_segments.next_lane_seq', 'Exclusive upper lane sequence covered by this committed ready segment.'),
      ('ready_segments.first_run_at', 'run_at timestamp shared by rows in this segment; segment construction splits on run_at so claim-time priority aging remains exact as the claim cursor advances inside the segment.'),
      ('ready_claim_attempt_batches', 'Append-only queue-slot-local ledger of emitted claim-attempt batches. Claim cursor recovery checks this compact lane-range evidence instead of scanning claim-ring partitions, and queue prune reclaims it with the matching ready segment.'),
      ('ready_claim_attempt_batches.claim_slot', 'Claim-ring slot that owns the full lease_claims receipt rows for this emitted attempt batch, when known. Upgrade backfills from terminal/deferred evidence may leave it NULL.'),
      ('ready_claim_attempt_batches.lane_ranges', 'Multirange of ready lane_seq values that emitted attempts in this batch; gaps represent lanes already proved spent by another ledger entry or tombstone.'),
      ('ready_tombstones', 'Append-only ledger of ready lanes that were made unavailable without deleting ready_entries; reclaimed with the matching ready-slot partition.'),
      ('ready_tombstones.ready_generation', 'Generation guard for reused ready_slot partitions; prevents a tombstone from applying to a later ring generation.'),
      ('claim_ring_slots.rescue_cursor_claimed_at', 'Receipt-rescue sweep cursor: claimed_at component of the last claim visited in this slot; stale unclosed claims stop advancement until rescue closes them, and fresh claims are revisited after wrap.'),
      ('claim_ring_slots.rescue_cursor_job_id', 'Receipt-rescue sweep cursor tie-breaker: job_id component of the last claim visited in this slot.'),
      ('claim_ring_slots.rescue_cursor_run_lease', 'Receipt-rescue sweep cursor tie-breaker: run_lease component of the last claim visited in this slot.'),
      ('claim_ring_slots.deadline_cursor_deadline_at', 'Receipt deadline-rescue sweep cursor: deadline_at component of the last deadline claim visited in this slot; open future deadlines stop advancement until they expire or close.'),
      ('claim_ring_slots.deadline_cursor_job_id', 'Receipt deadline-rescue sweep cursor tie-breaker: job_id component of the last deadline claim visited in this slot.'),
      ('claim_ring_slots.deadline_cursor_run_lease', 'Receipt deadline-rescue sweep cursor tie-breaker: run_lease component of the last deadline claim visited in this slot.'),
      ('lease_claims.receipt_id', 'Stable exact identity for one immutable receipt claim. Compact closure batches store receipt_id values so open-claim proofs do not need to unnest terminal history arrays.'),
      ('lease_claims.closed_at', 'Row-local closure fence set by explicit and rescue closure paths. Compact successful completions do not update this column; they close claims through lease_claim_closure_batches.'),
      ('lease_claim_batches', 'Append-only compact receipt-claim ledger. Zero-deadline receipt claims can store one row per claim batch here instead of one lease_claims row per job; cold paths expand by receipt_id and materialize only when needed.'),
      ('lease_claim_batches.receipt_ids', 'Stable receipt identities assigned from lease_claim_receipt_id_seq for each claimed attempt in this batch. The worker handle carries these IDs through compact completion.'),
      ('lease_claim_batches.receipt_ranges', 'Compact multirange derived from receipt_ids for exact indexed membership checks without unnested terminal history.'),
      ('lease_claim_batches.deadline_at', 'Reserved for future compact deadline support. The initial compact claim path only uses this ledger when deadline_at is NULL; deadline-backed claims continue to write row-local lease_claims.'),
      ('lease_claim_closure_batches', 'Append-only compact closure evidence for high-volume receipt completions. Each row closes a batch of immutable receipt claims by receipt_id, whether those claims live as row-local lease_claims rows or compact lease_claim_batches items, and is reclaimed with the matching claim-slot partition.'),
      ('lease_claim_closure_batches.receipt_ids', 'Receipt identities closed by this compact batch. Kept as audit/debug data; hot closure proofs use receipt_ranges.'),
      ('lease_claim_closure_batches.receipt_ranges', 'Compact multirange derived from receipt_ids for exact indexed closure membership checks. Membership is exact because receipt_id is assigned once per receipt claim from a global sequence.'),
      ('lease_claim_closure_batches.ready_slot', 'Ready segment slot closed by this compact batch when all claims in the batch came from one ready segment. New compact completion batches populate this so prune can prove sealed segments by counts before falling back to per-claim closure membership checks.'),
      ('lease_claim_closure_batches.ready_generation', 'Ready segment generation paired with ready_slot for exact count-based prune proofs.'),
      ('receipt_completion_batches', 'Append-only compact history for successful receipt-backed completions. Each row stores one completion batch and expands through terminal_jobs; matching receipt claims are closed through lease_claim_closure_batches in the claim ring.'),
      ('receipt_completion_batches.job_ids', 'Completed job ids for this receipt batch, positionally aligned with run_leases, lane_seqs, attempts, and attempted_ats.'),
      ('receipt_completion_tombstones', 'Cold-path deletion ledger for completed rows synthesized from receipt_completion_batches; hot completion never writes here.'),
      ('queue_terminal_count_deltas', 'Append-only signed terminal-count deltas. Completion/delete paths insert here; maintenance folds sealed-slot deltas into queue_terminal_live_counts when no visible backend snapshot or idle transaction id pins the MVCC horizon, and queue prune truncates the matching partition.'),
      ('queue_terminal_count_deltas.ready_generation', 'Generation guard for reused ready_slot partitions; rollup folds only deltas belonging to the sealed generation it is processing.'),
      ('queue_terminal_count_deltas.terminal_delta', 'Signed change to terminal row cardinality for the grouped lane bucket; positive for terminal inserts and negative for terminal deletes.')$$,
    'the catalog comments of the substrate tables and columns');

-- A custom substrate has the same shapes (its sequences in its own schema).
SELECT qel.install_queue_storage_substrate('qel_exp', 4, 2, 2, FALSE);
SELECT set_eq(
    $$SELECT tbl, replace(pg_temp.shape(format('qel_exp.%I', tbl)::regclass), 'qel_exp.', 'qel.') AS shape
      FROM expected_shape$$,
    $$SELECT tbl, shape FROM expected_shape$$,
    'a custom substrate has the same table shapes');

SELECT * FROM finish();
ROLLBACK;

-- The default substrate as the whole catalogue leaves it on an empty
-- database: rings and slot rows, every partition and named index, storage
-- parameters, the trust marker, the receipts-mode claim allocator, and the
-- installer's own privileges.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(27);

-- Children of a partitioned parent with the slot each holds.
CREATE FUNCTION pg_temp.partitions(p_schema TEXT, p_parent TEXT)
RETURNS TABLE (child TEXT, bound TEXT) LANGUAGE sql AS $$
    SELECT c.relname::text, pg_get_expr(c.relpartbound, c.oid)
    FROM pg_inherits AS i
    JOIN pg_class AS c ON c.oid = i.inhrelid
    WHERE i.inhparent = format('%I.%I', p_schema, p_parent)::regclass
$$;

-- Rings: state rows and slot rows.
SELECT results_eq(
    $$SELECT singleton, current_slot, generation, slot_count FROM qel.queue_ring_state$$,
    $$VALUES (TRUE, 0, 0::bigint, 16)$$,
    'the queue ring state is (TRUE, 0, 0, 16)');
SELECT results_eq(
    $$SELECT slot_count FROM qel.lease_ring_state UNION ALL SELECT slot_count FROM qel.claim_ring_state$$,
    $$VALUES (8), (8)$$,
    'the lease and claim rings have 8 slots each');
SELECT results_eq(
    $$SELECT slot, generation FROM qel.queue_ring_slots ORDER BY slot$$,
    $$SELECT g, CASE WHEN g = 0 THEN 0::bigint ELSE -1::bigint END FROM generate_series(0, 15) AS g$$,
    'queue ring slots 0..15: generation 0 for slot 0, -1 for the others');
SELECT results_eq(
    $$SELECT (SELECT count(*) FROM qel.lease_ring_slots), (SELECT count(*) FROM qel.claim_ring_slots),
             (SELECT count(*) FROM qel.claim_ring_slots WHERE generation = CASE WHEN slot = 0 THEN 0 ELSE -1 END
                AND rescue_cursor_claimed_at = '-infinity' AND deadline_cursor_deadline_at = '-infinity'
                AND rescue_cursor_job_id = 0 AND deadline_cursor_run_lease = 0)$$,
    $$VALUES (8::bigint, 8::bigint, 8::bigint)$$,
    'lease and claim slot rows 0..7, claim slots with their rescue cursors at the start');

-- Partitions: one child per slot, named <parent>_<slot>, holding its slot.
SELECT set_eq(
    $$SELECT f.parent, p.child, p.bound
      FROM unnest(ARRAY['ready_entries', 'ready_tombstones', 'ready_claim_attempt_batches', 'ready_segments',
                        'receipt_completion_batches', 'receipt_completion_tombstones', 'done_entries',
                        'queue_terminal_count_deltas']) AS f(parent),
           pg_temp.partitions('qel', f.parent) AS p$$,
    $$SELECT f.parent, f.parent || '_' || g AS child, format('FOR VALUES IN (%s)', g) AS bound
      FROM unnest(ARRAY['ready_entries', 'ready_tombstones', 'ready_claim_attempt_batches', 'ready_segments',
                        'receipt_completion_batches', 'receipt_completion_tombstones', 'done_entries',
                        'queue_terminal_count_deltas']) AS f(parent),
           generate_series(0, 15) AS g$$,
    'every queue-ring family has partitions 0..15');
SELECT set_eq(
    $$SELECT 'leases' AS parent, p.child, p.bound FROM pg_temp.partitions('qel', 'leases') AS p
      UNION ALL
      SELECT f.parent, p.child, p.bound
      FROM unnest(ARRAY['lease_claims', 'lease_claim_batches', 'lease_claim_closures',
                        'lease_claim_closure_batches']) AS f(parent),
           pg_temp.partitions('qel', f.parent) AS p$$,
    $$SELECT 'leases' AS parent, 'leases_' || g AS child, format('FOR VALUES IN (%s)', g) AS bound
      FROM generate_series(0, 7) AS g
      UNION ALL
      SELECT f.parent, f.parent || '_' || g, format('FOR VALUES IN (%s)', g)
      FROM unnest(ARRAY['lease_claims', 'lease_claim_batches', 'lease_claim_closures',
                        'lease_claim_closure_batches']) AS f(parent),
           generate_series(0, 7) AS g$$,
    'leases have partitions 0..7, and every claim-ring family too');
SELECT is(
    (SELECT relkind::text FROM pg_class WHERE oid = 'qel.deferred_jobs'::regclass)
        || (SELECT relkind::text FROM pg_class WHERE oid = 'qel.dlq_entries'::regclass)
        || (SELECT relkind::text FROM pg_class WHERE oid = 'qel.attempt_state'::regclass)
        || (SELECT relkind::text FROM pg_class WHERE oid = 'qel.queue_terminal_live_counts'::regclass),
    'rrrr',
    'deferred_jobs, dlq_entries, attempt_state and the live counts are plain tables');

-- Named indexes, each on its table with its definition.
CREATE TEMP TABLE expected_index (name TEXT, def TEXT);
INSERT INTO expected_index
SELECT format('idx_qel_%s', format(d.name, g)),
       format('ON qel.%s %s', format(d.tbl, g), d.def)
FROM (VALUES
    ('ready_%s_lane_shard', 'ready_entries_%s', 'USING btree (queue, priority, enqueue_shard, lane_seq)'),
    ('ready_%s_job', 'ready_entries_%s', 'USING btree (job_id)'),
    ('ready_tombstones_%s_lane_shard', 'ready_tombstones_%s', 'USING btree (queue, priority, enqueue_shard, lane_seq)'),
    ('ready_tombstones_%s_job', 'ready_tombstones_%s', 'USING btree (job_id)'),
    ('ready_claim_attempt_batches_%s_lane', 'ready_claim_attempt_batches_%s',
     'USING btree (ready_generation, queue, priority, enqueue_shard, next_lane_seq, first_lane_seq)'),
    ('ready_claim_attempt_batches_%s_claim_slot', 'ready_claim_attempt_batches_%s',
     'USING btree (claim_slot) WHERE (claim_slot IS NOT NULL)'),
    ('receipt_completion_batches_%s_lane', 'receipt_completion_batches_%s',
     'USING btree (ready_generation, queue, priority, enqueue_shard)'),
    ('receipt_completion_tombstones_%s_job', 'receipt_completion_tombstones_%s', 'USING btree (job_id, run_lease)'),
    ('done_%s_lane_shard', 'done_entries_%s', 'USING btree (queue, priority, enqueue_shard, lane_seq)'),
    ('done_%s_job', 'done_entries_%s', 'USING btree (job_id)'),
    ('done_%s_failed_queue', 'done_entries_%s', 'USING btree (queue) WHERE (state = ''failed''::qel.job_state)')
) AS d(name, tbl, def), generate_series(0, 15) AS g
UNION ALL
SELECT format('idx_qel_%s', format(d.name, g)),
       format('ON qel.%s %s', format(d.tbl, g), d.def)
FROM (VALUES
    ('leases_%s_lane_shard', 'leases_%s', 'USING btree (queue, priority, enqueue_shard, lane_seq)'),
    ('leases_%s_ready_ref', 'leases_%s', 'USING btree (ready_slot, ready_generation)'),
    ('leases_%s_job', 'leases_%s', 'USING btree (job_id, run_lease)'),
    ('leases_%s_callback', 'leases_%s', 'USING btree (callback_id)'),
    ('leases_%s_state_deadline', 'leases_%s', 'USING btree (state, deadline_at)'),
    ('leases_%s_state_callback_timeout', 'leases_%s', 'USING btree (state, callback_timeout_at)'),
    ('lease_claim_batches_%s_receipt_ranges', 'lease_claim_batches_%s', 'USING gist (receipt_ranges)'),
    ('lease_claim_batches_%s_ready_ref', 'lease_claim_batches_%s', 'USING btree (ready_slot, ready_generation)'),
    ('lease_claim_batches_%s_rescue_cursor', 'lease_claim_batches_%s', 'USING btree (claimed_at, batch_id)'),
    ('lease_claim_closure_batches_%s_receipt_ranges', 'lease_claim_closure_batches_%s', 'USING gist (receipt_ranges)'),
    ('lease_claim_closure_batches_%s_ready_ref', 'lease_claim_closure_batches_%s',
     'USING btree (ready_slot, ready_generation) WHERE (ready_slot IS NOT NULL)')
) AS d(name, tbl, def), generate_series(0, 7) AS g
UNION ALL
SELECT 'idx_qel_' || name, CASE WHEN def ~ '^(ready_segments|lease_claims|lease_claim_closures) '
                               THEN 'ON ONLY qel.' ELSE 'ON qel.' END || def
FROM (VALUES
    ('ready_segments_lane_next', 'ready_segments USING btree (queue, priority, enqueue_shard, next_lane_seq, first_lane_seq)'),
    ('ready_segments_slot', 'ready_segments USING btree (ready_slot, ready_generation)'),
    ('queue_claimer_leases_owner', 'queue_claimer_leases USING btree (queue, owner_instance_id)'),
    ('lease_claims_stale', 'lease_claims USING btree (materialized_at, claimed_at, job_id)'),
    ('lease_claims_rescue_cursor', 'lease_claims USING btree (claimed_at, job_id, run_lease)'),
    ('lease_claims_deadline_brin', 'lease_claims USING brin (deadline_at) WITH (pages_per_range=''16'')'),
    ('lease_claims_deadline_cursor', 'lease_claims USING btree (deadline_at, job_id, run_lease) WHERE (deadline_at IS NOT NULL)'),
    ('lease_claims_job_run', 'lease_claims USING btree (job_id, run_lease)'),
    ('lease_claims_ready_ref', 'lease_claims USING btree (ready_slot, ready_generation)'),
    ('lease_claim_closures_job_run', 'lease_claim_closures USING btree (job_id, run_lease)'),
    ('deferred_due', 'deferred_jobs USING btree (state, run_at, queue, priority, job_id)'),
    ('deferred_job_unique', 'deferred_jobs USING btree (unique_key)'),
    ('dlq_queue_time', 'dlq_entries USING btree (queue, dlq_at DESC)'),
    ('queue_terminal_live_counts_queue', 'queue_terminal_live_counts USING btree (queue, priority)')
) AS d(name, def);

SELECT is((SELECT count(*) FROM expected_index), 278::bigint, 'the expected index list is complete');
SELECT set_eq(
    $$SELECT name, def FROM expected_index$$,
    $$SELECT e.name, substr(pg_get_indexdef(i.indexrelid), position(' ON ' IN pg_get_indexdef(i.indexrelid)) + 1) AS def
      FROM expected_index AS e
      JOIN pg_class AS ic ON ic.relname = e.name AND ic.relnamespace = 'qel'::regnamespace
      JOIN pg_index AS i ON i.indexrelid = ic.oid$$,
    'every named index exists on its table with its columns');
SELECT is_empty(
    $$SELECT relname FROM pg_class WHERE relnamespace = 'qel'::regnamespace AND relkind IN ('i', 'I')
        AND (relname ~ '^idx_qel_leases_[0-9]+_state_hb$'
             OR relname ~ '^idx_qel_receipt_completion_batches_[0-9]+_job_ids$'
             OR relname ~ '^idx_qel_lease_claim_closure_batches_[0-9]+_receipt_ids$'
             OR relname ~ '^idx_qel_(ready|done|leases)_[0-9]+_lane$')$$,
    'no index of an older shape is left');

-- Sequences of the substrate.
SELECT set_has(
    $$SELECT relname::text FROM pg_class WHERE relnamespace = 'qel'::regnamespace AND relkind = 'S'$$,
    $$VALUES ('job_id_seq'), ('lease_claim_receipt_id_seq'), ('lease_claim_batch_id_seq'),
             ('lease_claim_closure_batch_id_seq'), ('ready_claim_attempt_batch_id_seq'),
             ('receipt_completion_batch_id_seq')$$,
    'the substrate sequences exist');

-- Storage parameters.
SELECT set_eq(
    $$SELECT c.relname::text AS relname, c.reloptions::text AS reloptions
      FROM pg_class AS c
      WHERE c.relnamespace = 'qel'::regnamespace
        AND c.relname IN ('queue_ring_state', 'lease_ring_state', 'claim_ring_state', 'queue_ring_slots',
                          'lease_ring_slots', 'claim_ring_slots', 'queue_enqueue_heads', 'queue_claim_heads',
                          'attempt_state', 'queue_claimer_leases', 'queue_terminal_live_counts',
                          'ready_segments_0', 'ready_segments_15')$$,
    $$SELECT r AS relname, format('{fillfactor=%s,autovacuum_vacuum_scale_factor=0.0,autovacuum_vacuum_threshold=%s,'
                       'autovacuum_vacuum_cost_limit=2000,autovacuum_vacuum_cost_delay=2}', ff, th) AS reloptions
      FROM (VALUES ('queue_ring_state', 50, 50), ('lease_ring_state', 50, 50), ('claim_ring_state', 50, 50),
                   ('queue_ring_slots', 70, 50), ('lease_ring_slots', 70, 50), ('claim_ring_slots', 70, 50),
                   ('queue_enqueue_heads', 50, 200), ('queue_claim_heads', 50, 200),
                   ('attempt_state', 80, 200), ('queue_claimer_leases', 50, 200),
                   ('queue_terminal_live_counts', 50, 200),
                   ('ready_segments_0', 90, 200), ('ready_segments_15', 90, 200)) AS t(r, ff, th)$$,
    'the hot tables carry their fillfactor and autovacuum settings');
SELECT is_empty(
    $$SELECT relname FROM pg_class
      WHERE relnamespace = 'qel'::regnamespace AND reloptions IS NOT NULL
        AND (relname IN ('ready_entries_0', 'done_entries_0', 'deferred_jobs', 'dlq_entries', 'queue_lanes')
             OR relname ~ '^lease_claim_batches_[0-9]+$')$$,
    'the other tables keep the server defaults');
SELECT results_eq(
    $$SELECT count(*) FILTER (WHERE reloptions::text LIKE '{fillfactor=50,%autovacuum_vacuum_threshold=200%')
      FROM pg_class
      WHERE relnamespace = 'qel'::regnamespace AND (relname ~ '^leases_[0-9]+$' OR relname ~ '^lease_claims_[0-9]+$')$$,
    $$VALUES (16::bigint)$$,
    'every lease and lease-claim partition has the receipt-plane fillfactor');

-- Terminal counters start trusted on a substrate without terminal rows.
SELECT isnt((SELECT terminal_counter_trusted_at FROM qel.queue_ring_state), NULL,
            'the trust marker of the fresh default substrate is set');

-- The claim allocator, in receipts mode.
SELECT isnt(to_regprocedure('qel.claim_ready_runtime(text,bigint,double precision,double precision)'), NULL,
            'claim_ready_runtime exists with its signature, marking qel as a substrate');
SELECT ok(
    position('receipt_id' IN pg_get_function_result('qel.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) > 0
    AND position('claim_batch_id' IN pg_get_function_result('qel.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) > 0
    AND position('claim_batch_index' IN pg_get_function_result('qel.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) > 0,
    'its result carries the receipt columns');
SELECT ok(
    position('INSERT INTO qel.lease_claims' IN pg_get_functiondef('qel.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) > 0,
    'it writes receipts, so refreshes keep qel in receipts mode');
SELECT has_function('qel', 'install_queue_storage_substrate', ARRAY['text', 'integer', 'integer', 'integer', 'boolean'],
                    'the installer exists with its signature');
SELECT is(
    (SELECT format('%s|%s|%s|%s', prosecdef, proconfig, provolatile, l.lanname)
     FROM pg_proc JOIN pg_language AS l ON l.oid = prolang
     WHERE pg_proc.oid = 'qel.install_queue_storage_substrate(text,int,int,int,boolean)'::regprocedure),
    'f|{"search_path=pg_catalog, qel, public"}|v|plpgsql',
    'the installer is plpgsql, SECURITY INVOKER, with a fixed search path');
SELECT is(
    (SELECT pg_get_function_arguments('qel.install_queue_storage_substrate(text,int,int,int,boolean)'::regprocedure)),
    'p_schema text, p_queue_slot_count integer DEFAULT 16, p_lease_slot_count integer DEFAULT 8, p_claim_slot_count integer DEFAULT 8, p_lease_claim_receipts boolean DEFAULT true',
    'the installer''s parameters and defaults');
SELECT is_empty(
    $$SELECT 1 FROM pg_proc, aclexplode(proacl) AS a
      WHERE oid = 'qel.install_queue_storage_substrate(text,int,int,int,boolean)'::regprocedure
        AND a.grantee = 0$$,
    'PUBLIC may not execute the installer');
SELECT isnt(obj_description('qel.install_queue_storage_substrate(text,int,int,int,boolean)'::regprocedure, 'pg_proc'),
            NULL, 'the installer carries a comment');

-- A role without DDL rights gains none through the installer.
CREATE ROLE qel_install_probe NOLOGIN;
GRANT USAGE ON SCHEMA qel TO qel_install_probe;
SET LOCAL ROLE qel_install_probe;
SELECT throws_ok(
    $$SELECT qel.install_queue_storage_substrate('qel_probe', 4, 2, 2, FALSE)$$,
    '42501', 'permission denied for function install_queue_storage_substrate',
    'a role without EXECUTE cannot call the installer');
RESET ROLE;

-- Installing the default substrate again changes nothing.
CREATE TEMP TABLE before_relations AS
    SELECT c.oid, c.relname, c.reloptions FROM pg_class AS c WHERE c.relnamespace = 'qel'::regnamespace;
CREATE TEMP TABLE before_marker AS SELECT terminal_counter_trusted_at FROM qel.queue_ring_state;
SELECT lives_ok($$SELECT qel.install_queue_storage_substrate('qel')$$, 'installing qel again succeeds');
SELECT set_eq(
    $$SELECT c.oid, c.relname, c.reloptions FROM pg_class AS c WHERE c.relnamespace = 'qel'::regnamespace$$,
    $$SELECT oid, relname, reloptions FROM before_relations$$,
    'a second install creates, drops and re-creates no relation');
SELECT results_eq(
    $$SELECT terminal_counter_trusted_at FROM qel.queue_ring_state$$,
    $$SELECT terminal_counter_trusted_at FROM before_marker$$,
    'a second install keeps the trust marker');

SELECT * FROM finish();
ROLLBACK;

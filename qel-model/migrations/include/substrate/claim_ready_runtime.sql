-- The claim allocator of a substrate: claim_ready_runtime, called by worker
-- runtimes. Its existence with this exact signature is what marks a schema as
-- a substrate, and refreshes tell the claim mode from its text: only the
-- receipts-mode body contains "INSERT INTO <schema>.lease_claims".
--
-- A claim never moves the lane's claim cursor over the rows it has just
-- claimed (the claiming transaction may still roll back); the worker moves it
-- after commit. The cursor is moved inside a claim only over lanes proved
-- spent by committed evidence (the recovery path), and over gaps that no
-- committed segment covers, which aborted reservations leave behind.
--
-- Template tokens: @schema@ (identifier), @spent@ (the spent-lane test of the
-- claim mode, over a ready_entries row aliased "ready"), @claim_write@ (the
-- claim records of the mode).
CREATE OR REPLACE FUNCTION qel.install_queue_storage_claim_function(p_schema TEXT, p_receipts BOOLEAN)
RETURNS VOID
LANGUAGE plpgsql
SECURITY INVOKER
SET search_path = pg_catalog, qel, public
AS $install$
DECLARE
    -- A result type cannot be changed in place, nor a parameter renamed: an
    -- existing function that differs in either is dropped first.
    v_arguments CONSTANT TEXT :=
        'p_queue text, p_max_batch bigint, p_deadline_secs double precision, p_aging_secs double precision';
    v_result CONSTANT TEXT :=
        'TABLE(ready_slot integer, ready_generation bigint, lane_seq bigint, enqueue_shard smallint, '
        'lease_slot integer, lease_generation bigint, claim_slot integer, receipt_id bigint, '
        'claim_batch_id bigint, claim_batch_index integer, job_id bigint, kind text, queue text, '
        'args jsonb, lane_priority smallint, priority smallint, attempt smallint, run_lease bigint, '
        'max_attempts smallint, run_at timestamp with time zone, heartbeat_at timestamp with time zone, '
        'deadline_at timestamp with time zone, attempted_at timestamp with time zone, '
        'created_at timestamp with time zone, unique_key bytea, unique_states text, payload jsonb)';

    -- Spent in both modes: a tombstone, or a claim-attempt batch covering the lane.
    v_spent_common CONSTANT TEXT := $spent$EXISTS (
                SELECT 1
                  FROM @schema@.ready_tombstones AS tomb
                 WHERE tomb.ready_slot = ready.ready_slot
                   AND tomb.ready_generation = ready.ready_generation
                   AND tomb.queue = ready.queue
                   AND tomb.priority = ready.priority
                   AND tomb.enqueue_shard = ready.enqueue_shard
                   AND tomb.lane_seq = ready.lane_seq)
            OR EXISTS (
                SELECT 1
                  FROM @schema@.ready_claim_attempt_batches AS attempts
                 WHERE attempts.ready_slot = ready.ready_slot
                   AND attempts.ready_generation = ready.ready_generation
                   AND attempts.queue = ready.queue
                   AND attempts.priority = ready.priority
                   AND attempts.enqueue_shard = ready.enqueue_shard
                   AND attempts.first_lane_seq <= ready.lane_seq
                   AND attempts.next_lane_seq > ready.lane_seq
                   AND attempts.lane_ranges @> int8range(ready.lane_seq, ready.lane_seq + 1))$spent$;

    -- Direct mode writes no attempt batches: any record of the attempt that a
    -- claim of this row would start (run_lease + 1) proves the row spent.
    v_spent_direct CONSTANT TEXT := $spent$
            OR EXISTS (
                SELECT 1 FROM @schema@.lease_claims AS row_claims
                 WHERE row_claims.job_id = ready.job_id AND row_claims.run_lease = ready.run_lease + 1)
            OR EXISTS (
                SELECT 1 FROM @schema@.lease_claim_closures AS closures
                 WHERE closures.job_id = ready.job_id AND closures.run_lease = ready.run_lease + 1)
            OR EXISTS (
                SELECT 1
                  FROM @schema@.receipt_completion_batches AS completions
                 CROSS JOIN LATERAL unnest(completions.job_ids, completions.run_leases) AS items(job_id, run_lease)
                 WHERE completions.ready_slot = ready.ready_slot
                   AND completions.ready_generation = ready.ready_generation
                   AND completions.queue = ready.queue
                   AND completions.priority = ready.priority
                   AND completions.enqueue_shard = ready.enqueue_shard
                   AND items.job_id = ready.job_id
                   AND items.run_lease = ready.run_lease + 1)
            OR EXISTS (
                SELECT 1 FROM @schema@.leases AS running
                 WHERE running.job_id = ready.job_id AND running.run_lease = ready.run_lease + 1)
            OR EXISTS (
                SELECT 1 FROM @schema@.done_entries AS done
                 WHERE done.job_id = ready.job_id AND done.run_lease = ready.run_lease + 1)
            OR EXISTS (
                SELECT 1 FROM @schema@.deferred_jobs AS deferred
                 WHERE deferred.job_id = ready.job_id AND deferred.run_lease = ready.run_lease + 1)
            OR EXISTS (
                SELECT 1 FROM @schema@.dlq_entries AS dead
                 WHERE dead.job_id = ready.job_id AND dead.run_lease = ready.run_lease + 1)
            OR EXISTS (
                SELECT 1 FROM @schema@.ready_entries AS newer
                 WHERE newer.job_id = ready.job_id AND newer.run_lease = ready.run_lease + 1)$spent$;

    -- Receipts mode: one attempt batch for the lane range under the current
    -- claim slot, then either one receipt row per claim (claims with a
    -- deadline) or one compact receipt batch per effective priority, each
    -- written by one statement.
    v_write_receipts CONSTANT TEXT := $write$
    WITH attempt AS (
        INSERT INTO @schema@.ready_claim_attempt_batches (
            ready_slot, ready_generation, queue, priority, enqueue_shard, claim_slot,
            first_lane_seq, next_lane_seq, claimed_count, lane_ranges, claimed_at)
        SELECT v_slot, v_generation, v_lane_queue, v_lane_priority, v_lane_shard,
               (SELECT claim_ring.current_slot
                  FROM @schema@.claim_ring_state AS claim_ring
                 WHERE claim_ring.singleton),
               min(item.lane_seq), max(item.lane_seq) + 1, count(*)::int,
               range_agg(int8range(item.lane_seq, item.lane_seq + 1)), v_claim_time
          FROM unnest(v_lane_seqs) AS item(lane_seq)
        RETURNING claim_slot)
    -- Receipt ids ascend with lane_seq.
    SELECT (SELECT attempt.claim_slot FROM attempt),
           (SELECT array_agg(ids.receipt_id ORDER BY ids.receipt_id)
              FROM (SELECT nextval('@schema@.lease_claim_receipt_id_seq'::regclass) AS receipt_id
                      FROM generate_series(1, cardinality(v_lane_seqs))) AS ids)
      INTO v_claim_slot, v_receipt_ids;

    IF p_deadline_secs > 0 THEN
        INSERT INTO @schema@.lease_claims (
            claim_slot, receipt_id, job_id, run_lease, ready_slot, ready_generation, queue, priority,
            attempt, max_attempts, lane_seq, enqueue_shard, claimed_at, deadline_at)
        SELECT v_claim_slot, item.receipt_id, ready.job_id, ready.run_lease + 1,
               ready.ready_slot, ready.ready_generation, ready.queue, item.priority,
               ready.attempt + 1, ready.max_attempts, ready.lane_seq, ready.enqueue_shard,
               v_claim_time, v_deadline
          FROM unnest(v_lane_seqs, v_priorities, v_receipt_ids) AS item(lane_seq, priority, receipt_id)
          JOIN @schema@.ready_entries AS ready
            ON ready.ready_slot = v_slot
           AND ready.ready_generation = v_generation
           AND ready.queue = v_lane_queue
           AND ready.priority = v_lane_priority
           AND ready.enqueue_shard = v_lane_shard
           AND ready.lane_seq = item.lane_seq
           -- The range keeps a generic plan off the rest of the lane.
           AND ready.lane_seq BETWEEN v_lane_seqs[1] AND v_lane_seqs[cardinality(v_lane_seqs)]
         ORDER BY item.lane_seq;
    ELSE
        WITH batches AS (
            INSERT INTO @schema@.lease_claim_batches (
                claim_slot, ready_slot, ready_generation, queue, priority, enqueue_shard, claimed_count,
                job_ids, run_leases, receipt_ids, lane_seqs, attempts, max_attempts,
                receipt_ranges, deadline_at, claimed_at)
            SELECT v_claim_slot, v_slot, v_generation, v_lane_queue, item.priority, v_lane_shard, count(*)::int,
                   array_agg(ready.job_id ORDER BY item.lane_seq, ready.job_id),
                   array_agg(ready.run_lease + 1 ORDER BY item.lane_seq, ready.job_id),
                   array_agg(item.receipt_id ORDER BY item.lane_seq, ready.job_id),
                   array_agg(item.lane_seq ORDER BY item.lane_seq, ready.job_id),
                   array_agg((ready.attempt + 1)::smallint ORDER BY item.lane_seq, ready.job_id),
                   array_agg(ready.max_attempts ORDER BY item.lane_seq, ready.job_id),
                   range_agg(int8range(item.receipt_id, item.receipt_id + 1)),
                   NULL, v_claim_time
              FROM unnest(v_lane_seqs, v_priorities, v_receipt_ids) AS item(lane_seq, priority, receipt_id)
              JOIN @schema@.ready_entries AS ready
                ON ready.ready_slot = v_slot
               AND ready.ready_generation = v_generation
               AND ready.queue = v_lane_queue
               AND ready.priority = v_lane_priority
               AND ready.enqueue_shard = v_lane_shard
               AND ready.lane_seq = item.lane_seq
               -- The range keeps a generic plan off the rest of the lane.
               AND ready.lane_seq BETWEEN v_lane_seqs[1] AND v_lane_seqs[cardinality(v_lane_seqs)]
             GROUP BY item.priority
             ORDER BY item.priority
            RETURNING priority, batch_id)
        SELECT array_agg(batches.priority ORDER BY batches.priority),
               array_agg(batches.batch_id ORDER BY batches.priority)
          INTO v_batch_priorities, v_batch_ids
          FROM batches;
    END IF;
$write$;

    -- Direct mode: the claim writes the lease itself. The lease keeps the lane
    -- priority: with the slot, generation, queue, shard and lane_seq it is the
    -- address of the ready row (readers join on it), and it keeps the primary
    -- key unique when aging gives rows of two lanes the same priority.
    v_write_direct CONSTANT TEXT := $write$
    INSERT INTO @schema@.leases (
        lease_slot, lease_generation, ready_slot, ready_generation, job_id, queue, state, priority,
        attempt, run_lease, max_attempts, lane_seq, enqueue_shard, heartbeat_at, deadline_at, attempted_at)
    SELECT v_lease_slot, v_lease_generation, ready.ready_slot, ready.ready_generation, ready.job_id, ready.queue,
           'running'::qel.job_state, ready.priority, ready.attempt + 1, ready.run_lease + 1, ready.max_attempts,
           ready.lane_seq, ready.enqueue_shard, v_claim_time, v_deadline, v_claim_time
      FROM unnest(v_lane_seqs) AS item(lane_seq)
      JOIN @schema@.ready_entries AS ready
        ON ready.ready_slot = v_slot
       AND ready.ready_generation = v_generation
       AND ready.queue = v_lane_queue
       AND ready.priority = v_lane_priority
       AND ready.enqueue_shard = v_lane_shard
       AND ready.lane_seq = item.lane_seq
       -- The range keeps a generic plan off the rest of the lane.
       AND ready.lane_seq BETWEEN v_lane_seqs[1] AND v_lane_seqs[cardinality(v_lane_seqs)]
     ORDER BY item.lane_seq;
$write$;

    -- The next value of a lane sequence named by a head row, read in line:
    -- a call of sequence_next_value per lane and claim costs more than the
    -- claim itself. A sequence that has never handed out a value (and a name
    -- the head row spells in another form) is left to that function.
    v_next_value CONSTANT TEXT :=
        'COALESCE(pg_sequence_last_value(to_regclass(format(''%I.%I'', @schema_lit@, @seq@))) + 1, '
        '@schema@.sequence_next_value(@seq@))';

    v_sql TEXT;
    v_existing REGPROCEDURE;
BEGIN
    IF p_schema IS NULL OR p_schema !~ '^[a-z_][a-z0-9_]*$' THEN
        RAISE EXCEPTION 'install_queue_storage_claim_function: schema name must match ^[a-z_][a-z0-9_]*$; got %', p_schema
            USING ERRCODE = '22023';
    END IF;
    IF p_receipts IS NULL THEN
        RAISE EXCEPTION 'install_queue_storage_claim_function: lease_claim_receipts must not be NULL'
            USING ERRCODE = '22023';
    END IF;

    v_existing := to_regprocedure(
        format('%I.claim_ready_runtime(text,bigint,double precision,double precision)', p_schema));
    IF v_existing IS NOT NULL
       AND (pg_get_function_result(v_existing) IS DISTINCT FROM v_result
            OR pg_get_function_arguments(v_existing) IS DISTINCT FROM v_arguments) THEN
        EXECUTE format('DROP FUNCTION %I.claim_ready_runtime(text, bigint, double precision, double precision)',
                       p_schema);
    END IF;

    v_sql := $tpl$
CREATE OR REPLACE FUNCTION @schema@.claim_ready_runtime(
    p_queue TEXT, p_max_batch BIGINT, p_deadline_secs DOUBLE PRECISION, p_aging_secs DOUBLE PRECISION)
RETURNS TABLE (
    ready_slot INT, ready_generation BIGINT, lane_seq BIGINT, enqueue_shard SMALLINT,
    lease_slot INT, lease_generation BIGINT, claim_slot INT, receipt_id BIGINT,
    claim_batch_id BIGINT, claim_batch_index INT, job_id BIGINT, kind TEXT, queue TEXT,
    args JSONB, lane_priority SMALLINT, priority SMALLINT, attempt SMALLINT, run_lease BIGINT,
    max_attempts SMALLINT, run_at TIMESTAMPTZ, heartbeat_at TIMESTAMPTZ, deadline_at TIMESTAMPTZ,
    attempted_at TIMESTAMPTZ, created_at TIMESTAMPTZ, unique_key BYTEA, unique_states TEXT, payload JSONB)
LANGUAGE plpgsql
SECURITY INVOKER
SET search_path = pg_catalog, qel, public
-- Every statement below has one sensible plan whatever the statistics say:
-- a generic plan is made once per session instead of a custom one on every
-- call, and the ready slot, known when a statement starts, prunes the
-- partitions then. Compiling these short statements never pays off.
SET plan_cache_mode = force_generic_plan
SET jit = off
AS $body$
#variable_conflict use_column
DECLARE
    v_pick_time TIMESTAMPTZ := clock_timestamp();
    v_lane_queue TEXT;
    v_lane_priority SMALLINT;
    v_lane_shard SMALLINT;
    v_claim_seq TEXT;
    v_enqueue_seq TEXT;
    v_claim_rel REGCLASS;
    v_enqueue_rel REGCLASS;
    v_cursor BIGINT;
    v_end BIGINT;
    v_slot INT;
    v_generation BIGINT;
    v_head_spent BOOLEAN;
    v_limit BIGINT;
    v_claim_time TIMESTAMPTZ;
    v_deadline TIMESTAMPTZ;
    v_passed BIGINT;
    v_walked BIGINT;
    v_live BOOLEAN;
    v_chunk CONSTANT BIGINT := 256;
    v_recoveries INT := 0;
    v_lane RECORD;
    v_pass INT;
    v_key INT;
    v_busy BOOLEAN := FALSE;
    v_tries INT;
    v_tried INT[] := '{}';
    v_gap BIGINT;
    v_from BIGINT;
    v_to BIGINT;
    v_window INT;
    v_taken INT8MULTIRANGE;
    v_row RECORD;
    v_lease_slot INT;
    v_lease_generation BIGINT;
    v_claim_slot INT := 0;
    v_lane_seqs BIGINT[];
    v_priorities SMALLINT[];
    v_receipt_ids BIGINT[];
    v_batch_priorities SMALLINT[];
    v_batch_ids BIGINT[];
BEGIN
    -- The lanes to claim from, best first: the one whose next committed
    -- segment has the best aged priority, then the oldest, then the best lane
    -- priority. A paused queue has none. Claims of one lane run side by side:
    -- each locks the ready rows it takes until it commits, and the others
    -- pass over them. Still, a lane that another claimer is working is left
    -- for a free one first (each lane's rows have one order, and claimers
    -- spread over lanes keep out of each other's way), and taken only when
    -- every lane worth a claim is busy. A lane whose gate a cancel holds is
    -- passed over until that cancel commits.
    <<passes>>
    FOR v_pass IN 1 .. 2 LOOP
        v_tries := 0;
        FOR v_lane IN
            SELECT claims.queue AS lane_queue, claims.priority AS lane_priority,
                   claims.enqueue_shard AS lane_shard, claims.seq_name AS claim_seq,
                   enqueues.seq_name AS enqueue_seq
              FROM @schema@.queue_claim_heads AS claims
              JOIN @schema@.queue_enqueue_heads AS enqueues
                ON enqueues.queue = claims.queue
               AND enqueues.priority = claims.priority
               AND enqueues.enqueue_shard = claims.enqueue_shard
             CROSS JOIN LATERAL (
                   SELECT @next_value(claims.seq_name)@ AS claim_cursor,
                          @next_value(enqueues.seq_name)@ AS enqueue_end
                   OFFSET 0) AS cursors
              LEFT JOIN LATERAL (
                   SELECT segments.first_run_at
                     FROM @schema@.ready_segments AS segments
                    WHERE segments.queue = claims.queue
                      AND segments.priority = claims.priority
                      AND segments.enqueue_shard = claims.enqueue_shard
                      AND segments.next_lane_seq > cursors.claim_cursor
                    ORDER BY segments.next_lane_seq
                    LIMIT 1) AS candidate ON TRUE
             WHERE claims.queue = p_queue
               AND claims.seq_name IS NOT NULL
               AND enqueues.seq_name IS NOT NULL
               AND cursors.claim_cursor < cursors.enqueue_end
               AND NOT EXISTS (SELECT 1 FROM qel.queue_meta AS meta WHERE meta.queue = p_queue AND meta.paused)
             ORDER BY CASE
                          WHEN candidate.first_run_at IS NULL THEN NULL
                          WHEN p_aging_secs > 0 THEN GREATEST(1, claims.priority - floor(
                              GREATEST(0, extract(epoch FROM v_pick_time - candidate.first_run_at))::double precision
                              / p_aging_secs))
                          ELSE claims.priority
                      END ASC NULLS LAST,
                      candidate.first_run_at ASC NULLS LAST,
                      claims.priority ASC
        LOOP
            v_key := @schema@.claim_lane_key(v_lane.lane_queue, v_lane.lane_priority, v_lane.lane_shard);
            CONTINUE WHEN v_key = ANY(v_tried);
            CONTINUE WHEN NOT pg_try_advisory_xact_lock_shared(v_key, 1);
            IF v_pass = 1 AND NOT pg_try_advisory_xact_lock(v_key, 2) THEN
                v_busy := TRUE;
                CONTINUE;
            END IF;
            v_tried := v_tried || v_key;
            v_tries := v_tries + 1;
            -- Lanes tried in vain are few: each try reads the lane's head.
            EXIT WHEN v_tries > 4;
            v_lane_queue := v_lane.lane_queue;
            v_lane_priority := v_lane.lane_priority;
            v_lane_shard := v_lane.lane_shard;
            v_claim_seq := v_lane.claim_seq;
            v_enqueue_seq := v_lane.enqueue_seq;
            v_claim_rel := to_regclass(format('%I.%I', @schema_lit@, v_claim_seq));
            v_enqueue_rel := to_regclass(format('%I.%I', @schema_lit@, v_enqueue_seq));
            v_recoveries := 0;

            <<lane>>
            LOOP
                -- A claimer that finished meanwhile may have moved the cursor
                -- after its commit.
                v_cursor := COALESCE(pg_sequence_last_value(v_claim_rel) + 1,
                                     @schema@.sequence_next_value(v_claim_seq));
                v_end := COALESCE(pg_sequence_last_value(v_enqueue_rel) + 1,
                                  @schema@.sequence_next_value(v_enqueue_seq));
                EXIT lane WHEN v_cursor >= v_end;

                -- No committed segment yet: the enqueue sequence may hold
                -- reservations that have not committed, so the cursor stays.
                SELECT segments.ready_slot, segments.ready_generation
                  INTO v_slot, v_generation
                  FROM @schema@.ready_segments AS segments
                 WHERE segments.queue = v_lane_queue
                   AND segments.priority = v_lane_priority
                   AND segments.enqueue_shard = v_lane_shard
                   AND segments.next_lane_seq > v_cursor
                 ORDER BY segments.next_lane_seq
                 LIMIT 1;
                EXIT lane WHEN NOT FOUND;

                -- Looked for near the cursor first: the sort of a whole
                -- lane's rows would cost more than the claim.
                v_head_spent := NULL;
                FOR v_window IN 1 .. 2 LOOP
                    SELECT (@spent@)
                      INTO v_head_spent
                      FROM @schema@.ready_entries AS ready
                     WHERE ready.ready_slot = v_slot
                       AND ready.ready_generation = v_generation
                       AND ready.queue = v_lane_queue
                       AND ready.priority = v_lane_priority
                       AND ready.enqueue_shard = v_lane_shard
                       AND ready.lane_seq >= v_cursor
                       AND ready.lane_seq < CASE WHEN v_window = 1 THEN LEAST(v_end, v_cursor + v_chunk) ELSE v_end END
                     ORDER BY ready.lane_seq
                     LIMIT 1;
                    EXIT WHEN FOUND;
                END LOOP;
                EXIT lane WHEN v_head_spent IS NULL;

                v_limit := LEAST(GREATEST(v_end - v_cursor, 0), p_max_batch);
                EXIT lane WHEN v_limit IS NULL OR v_limit <= 0;

                IF NOT v_head_spent THEN
                    v_claim_time := clock_timestamp();
                    -- The live rows from the cursor, each locked; rows other
                    -- claims hold are passed over. The lane is read a window
                    -- at a time, so that the rows sorted are few however long
                    -- the lane. A row whose claimer committed after this
                    -- statement began shows no claim yet, so the rows got are
                    -- checked again below, by a statement that sees every
                    -- claim committed before their locks were granted.
                    v_from := v_cursor;
                    FOR v_window IN 1 .. 8 LOOP
                        v_to := LEAST(v_end, v_from + GREATEST(256, 8 * v_limit));
@pick_taken@
                        SELECT array_agg(picked.lane_seq ORDER BY picked.lane_seq, picked.job_id),
                               array_agg(picked.effective_priority ORDER BY picked.lane_seq, picked.job_id)
                          INTO v_lane_seqs, v_priorities
                          FROM (SELECT ready.lane_seq AS lane_seq,
                                       ready.job_id AS job_id,
                                       (CASE
                                            WHEN p_aging_secs > 0 THEN GREATEST(1, ready.priority - floor(
                                                GREATEST(0, extract(epoch FROM v_claim_time - ready.run_at))::double precision
                                                / p_aging_secs))
                                            ELSE ready.priority
                                        END)::smallint AS effective_priority
                                  FROM @schema@.ready_entries AS ready
                                 WHERE ready.ready_slot = v_slot
                                   AND ready.ready_generation = v_generation
                                   AND ready.queue = v_lane_queue
                                   AND ready.priority = v_lane_priority
                                   AND ready.enqueue_shard = v_lane_shard
                                   AND ready.lane_seq >= v_from
                                   AND ready.lane_seq < v_to
                                   AND NOT (@pick_spent@)
                                 ORDER BY ready.lane_seq
                                 LIMIT v_limit
                                   FOR UPDATE OF ready SKIP LOCKED) AS picked;
                        EXIT WHEN v_lane_seqs IS NOT NULL OR v_to >= v_end;
                        v_from := v_to;
                    END LOOP;
                    EXIT lane WHEN v_lane_seqs IS NULL;
                    SELECT array_agg(item.lane_seq ORDER BY item.ord),
                           array_agg(item.priority ORDER BY item.ord)
                      INTO v_lane_seqs, v_priorities
                      FROM unnest(v_lane_seqs, v_priorities) WITH ORDINALITY AS item(lane_seq, priority, ord)
                     WHERE item.lane_seq <> ALL (COALESCE((
                           SELECT array_agg(ready.lane_seq)
                             FROM @schema@.ready_entries AS ready
                            WHERE ready.ready_slot = v_slot
                              AND ready.ready_generation = v_generation
                              AND ready.queue = v_lane_queue
                              AND ready.priority = v_lane_priority
                              AND ready.enqueue_shard = v_lane_shard
                              AND ready.lane_seq = ANY(v_lane_seqs)
                              AND (@spent@)), '{}'));
                    EXIT lane WHEN v_lane_seqs IS NULL;
                    -- Rows past a position that an open producer may still
                    -- fill wait for it: a lane's jobs are claimed in order.
                    v_gap := @schema@.lane_open_gap(v_lane_queue, v_lane_priority, v_lane_shard, v_cursor,
                                                    v_lane_seqs[cardinality(v_lane_seqs)] + 1);
                    IF v_gap IS NOT NULL THEN
                        SELECT array_agg(item.lane_seq ORDER BY item.ord),
                               array_agg(item.priority ORDER BY item.ord)
                          INTO v_lane_seqs, v_priorities
                          FROM unnest(v_lane_seqs, v_priorities) WITH ORDINALITY AS item(lane_seq, priority, ord)
                         WHERE item.lane_seq < v_gap;
                    END IF;
                    EXIT passes WHEN v_lane_seqs IS NOT NULL;
                    EXIT lane;
                END IF;

                -- Recovery: the cursor lags behind lanes that were claimed or
                -- cancelled and whose cursor move never happened (most often
                -- a claimer before us has committed and not moved it yet).
                -- Move it over the unbroken run of spent lanes at the cursor.
                -- A lane with no ready row belongs to the run when no
                -- committed segment covers it and it is settled: a gap left
                -- by an aborted reservation, in front of which the cursor
                -- must not stay stuck. A live lane ends the run, and so do
                -- one that an open claim holds and one that an open producer
                -- may still fill. The whole run is passed
                -- in one step, however long: a drain or a bulk cancel leaves
                -- runs of thousands of tombstones, and passing them a batch at
                -- a time would answer every claimer nothing until they are
                -- gone. The run is walked in chunks, each an ordered index
                -- walk of a few rows: one walk to the end of the lane would
                -- sort the whole lane first.
                v_passed := v_cursor;
                LOOP
                    v_walked := 0;
                    v_live := FALSE;
                    FOR v_row IN
                        SELECT ready.lane_seq AS lane_seq, (@spent@) AS spent
                          FROM @schema@.ready_entries AS ready
                         WHERE ready.ready_slot = v_slot
                           AND ready.ready_generation = v_generation
                           AND ready.queue = v_lane_queue
                           AND ready.priority = v_lane_priority
                           AND ready.enqueue_shard = v_lane_shard
                           AND ready.lane_seq >= v_passed
                           AND ready.lane_seq < v_end
                         ORDER BY ready.lane_seq
                         LIMIT v_chunk
                    LOOP
                        v_walked := v_walked + 1;
                        v_live := NOT v_row.spent OR (v_row.lane_seq > v_passed AND EXISTS (
                            SELECT 1
                              FROM @schema@.ready_segments AS segments
                             WHERE segments.queue = v_lane_queue
                               AND segments.priority = v_lane_priority
                               AND segments.enqueue_shard = v_lane_shard
                               AND segments.next_lane_seq > v_passed
                               AND segments.first_lane_seq < v_row.lane_seq));
                        IF NOT v_live AND v_row.lane_seq > v_passed THEN
                            v_live := NOT @schema@.lane_gap_settled(v_lane_queue, v_lane_priority, v_lane_shard,
                                                                   v_passed, v_row.lane_seq);
                        END IF;
                        EXIT WHEN v_live;
                        v_passed := v_row.lane_seq + 1;
                    END LOOP;
                    EXIT WHEN v_live OR v_walked < v_chunk;
                END LOOP;
                EXIT lane WHEN v_passed <= v_cursor;
                PERFORM @schema@.move_sequence_next(v_claim_seq, v_passed);

                -- The lanes passed are proved spent by committed evidence, so
                -- the move stands whatever becomes of this transaction. Going
                -- on to claim from the new cursor spares the caller a call
                -- that returns nothing; the rows claimed below are, as always,
                -- left for the caller to pass after its commit. A run may end
                -- at a ready segment's end and the next segment start spent
                -- too; those are passed over a bounded number of rounds, so
                -- one call stays short.
                v_recoveries := v_recoveries + 1;
                EXIT lane WHEN v_recoveries >= 8;
            END LOOP;
        END LOOP;
        EXIT passes WHEN NOT v_busy;
    END LOOP;
    IF v_lane_seqs IS NULL THEN
        RETURN;
    END IF;
    IF p_deadline_secs > 0 THEN
        v_deadline := v_claim_time + p_deadline_secs * interval '1 second';
    END IF;

    SELECT lease_ring.current_slot, lease_ring.generation
      INTO v_lease_slot, v_lease_generation
      FROM @schema@.lease_ring_state AS lease_ring
     WHERE lease_ring.singleton;
@claim_write@
    RETURN QUERY
    SELECT ready.ready_slot, ready.ready_generation, ready.lane_seq, ready.enqueue_shard,
           v_lease_slot, v_lease_generation, v_claim_slot,
           item.receipt_id,
           batches.batch_id,
           CASE WHEN batches.batch_id IS NOT NULL
                THEN (row_number() OVER (PARTITION BY item.priority ORDER BY item.ord))::int
           END,
           ready.job_id, ready.kind, ready.queue, ready.args,
           ready.priority, item.priority,
           (ready.attempt + 1)::smallint, ready.run_lease + 1, ready.max_attempts, ready.run_at,
           CASE WHEN p_deadline_secs > 0 THEN v_claim_time END,
           v_deadline,
           CASE WHEN p_deadline_secs > 0 THEN v_claim_time END,
           ready.created_at, ready.unique_key, ready.unique_states,
           COALESCE(ready.payload, '{}'::jsonb)
      FROM unnest(v_lane_seqs, v_priorities, v_receipt_ids)
           WITH ORDINALITY AS item(lane_seq, priority, receipt_id, ord)
      JOIN @schema@.ready_entries AS ready
        ON ready.ready_slot = v_slot
       AND ready.ready_generation = v_generation
       AND ready.queue = v_lane_queue
       AND ready.priority = v_lane_priority
       AND ready.enqueue_shard = v_lane_shard
       AND ready.lane_seq = item.lane_seq
       -- The range keeps a generic plan off the rest of the lane.
       AND ready.lane_seq BETWEEN v_lane_seqs[1] AND v_lane_seqs[cardinality(v_lane_seqs)]
      LEFT JOIN unnest(v_batch_priorities, v_batch_ids) AS batches(priority, batch_id)
        ON batches.priority = item.priority
     ORDER BY item.ord;
END;
$body$;

-- How far a lane's claim cursor may move from p_from towards p_to: up to the
-- first ready row still live, neither tombstoned nor taken by a committed
-- claim, and up to the first position an open producer may still fill.
-- Claims of one lane run side by side, so a worker moving the cursor past its
-- own committed rows may find an earlier claim of the lane still open, and
-- that one may yet roll back. set_sequence_next keeps every move of a claim
-- cursor within this reach.
CREATE OR REPLACE FUNCTION @schema@.claim_cursor_reach(
    p_queue TEXT, p_priority SMALLINT, p_enqueue_shard SMALLINT, p_from BIGINT, p_to BIGINT)
RETURNS BIGINT
LANGUAGE plpgsql
VOLATILE
SECURITY INVOKER
SET search_path = pg_catalog, qel, public
AS $reach$
DECLARE
    v_reach BIGINT;
BEGIN
    SELECT COALESCE(min(ready.lane_seq), p_to)
      INTO v_reach
      FROM @schema@.ready_entries AS ready
     WHERE ready.queue = p_queue
       AND ready.priority = p_priority
       AND ready.enqueue_shard = p_enqueue_shard
       AND ready.lane_seq >= p_from
       AND ready.lane_seq < p_to
       AND NOT (@spent@);
    RETURN LEAST(v_reach, COALESCE(
        @schema@.lane_open_gap(p_queue, p_priority, p_enqueue_shard, p_from, v_reach), v_reach));
END;
$reach$;

COMMENT ON FUNCTION @schema@.claim_ready_runtime(TEXT, BIGINT, DOUBLE PRECISION, DOUBLE PRECISION) IS
    'Queue-storage claim allocator. Claims committed ready lanes, skips spent/tombstoned lanes, and leaves claim-cursor advancement safe under transaction rollback.';
$tpl$;

    v_sql := replace(v_sql, '@claim_write@',
                     CASE WHEN p_receipts THEN v_write_receipts ELSE v_write_direct END);
    -- The pick's spent test. In receipts mode the lane's attempt batches from
    -- the window on are read once, as one multirange, instead of once per row.
    v_sql := replace(v_sql, '@pick_taken@', CASE WHEN p_receipts THEN $taken$
                        SELECT range_agg(attempts.lane_ranges)
                          INTO v_taken
                          FROM @schema@.ready_claim_attempt_batches AS attempts
                         WHERE attempts.ready_slot = v_slot
                           AND attempts.ready_generation = v_generation
                           AND attempts.queue = v_lane_queue
                           AND attempts.priority = v_lane_priority
                           AND attempts.enqueue_shard = v_lane_shard
                           AND attempts.next_lane_seq > v_from
                           AND attempts.first_lane_seq < v_to;$taken$ ELSE '' END);
    v_sql := replace(v_sql, '@pick_spent@', CASE WHEN p_receipts THEN $pick$COALESCE(v_taken @> ready.lane_seq, FALSE)
                                       OR EXISTS (
                                           SELECT 1
                                             FROM @schema@.ready_tombstones AS tomb
                                            WHERE tomb.ready_slot = ready.ready_slot
                                              AND tomb.ready_generation = ready.ready_generation
                                              AND tomb.queue = ready.queue
                                              AND tomb.priority = ready.priority
                                              AND tomb.enqueue_shard = ready.enqueue_shard
                                              AND tomb.lane_seq = ready.lane_seq)$pick$ ELSE '@spent@' END);
    v_sql := replace(v_sql, '@spent@',
                     CASE WHEN p_receipts THEN v_spent_common ELSE v_spent_common || v_spent_direct END);
    v_sql := replace(v_sql, '@next_value(claims.seq_name)@', replace(v_next_value, '@seq@', 'claims.seq_name'));
    v_sql := replace(v_sql, '@next_value(enqueues.seq_name)@', replace(v_next_value, '@seq@', 'enqueues.seq_name'));
    v_sql := replace(v_sql, '@schema_lit@', quote_literal(p_schema));
    v_sql := replace(v_sql, '@schema@', quote_ident(p_schema));
    EXECUTE v_sql;
END;
$install$;

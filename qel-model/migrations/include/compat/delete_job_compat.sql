-- Gives up a job's unique claim when the state it leaves claimed its key.
-- The mask is the stored text form: character i stands for the i-th state,
-- and a text too short for a state does not claim it. A claim that another
-- job holds by now is left alone.
CREATE OR REPLACE FUNCTION qel.release_queue_storage_unique_claim(
    p_job_id        BIGINT,
    p_unique_key    BYTEA,
    p_unique_states TEXT,
    p_state         qel.job_state)
RETURNS VOID
LANGUAGE plpgsql
SET search_path = pg_catalog, qel, public
AS $$
BEGIN
    IF p_unique_key IS NULL OR p_unique_states IS NULL OR p_state IS NULL THEN
        RETURN;
    END IF;
    IF substr(p_unique_states,
              array_position(enum_range(NULL::qel.job_state), p_state), 1) = '1' THEN
        DELETE FROM qel.job_unique_claims
        WHERE unique_key = p_unique_key AND job_id = p_job_id;
    END IF;
END
$$;

-- Removes a queue-storage job through the compatibility view. The places are
-- tried in order and the first that holds the job wins. Whatever attempt is
-- removed leaves the substrate consistent for workers and counters:
--   * the attempt's ready row is tombstoned while it is still claimable, so
--     that removing the last evidence of a claim cannot make the job runnable
--     (or visible) again;
--   * the attempt's open receipts are closed, so the job does not reappear
--     through its claim and slot pruning is not held back;
--   * every removed terminal row writes its own -1 count delta.
CREATE OR REPLACE FUNCTION qel.delete_job_compat(p_id BIGINT)
RETURNS BOOLEAN
LANGUAGE plpgsql
SET search_path = pg_catalog, qel, public
AS $fn$
DECLARE
    v_schema  TEXT := qel.active_queue_storage_schema();
    v_found   BOOLEAN := FALSE;
    v_key     BYTEA;
    v_states  TEXT;
    v_state   qel.job_state;
    v_rows    BIGINT;
    v_run_leases BIGINT[];
    v_has_deltas BOOLEAN;
    v_has_counts BOOLEAN;
    rec       RECORD;
    -- Tombstones the ready row of one attempt while it is at or after its
    -- lane's claim cursor. $1..$6: slot, generation, queue, shard, lane, job.
    v_tombstone_sql TEXT;
    -- Closes the open receipts of the attempts ($1 job ids, $2 run leases)
    -- with outcome $3: row claims get a closure row and their closed_at,
    -- items of compact claim batches one closure batch per claim slot and
    -- ready segment. Receipts with closure evidence of any kind (terminal,
    -- deferred and dead-letter rows of the attempt included) stay as they
    -- are, so a receipt keeps the first outcome it got. Returns how many
    -- receipts it closed.
    v_close_sql TEXT;
    -- Completion locks of the attempts, in ascending key order.
    v_lock_sql TEXT;
BEGIN
    IF v_schema IS NULL THEN
        RAISE EXCEPTION 'queue storage is not active' USING ERRCODE = '55000';
    END IF;

    v_tombstone_sql := format($q$
        INSERT INTO %1$I.ready_tombstones
            (ready_slot, ready_generation, queue, priority, enqueue_shard, lane_seq, job_id)
        SELECT ready.ready_slot, ready.ready_generation, ready.queue, ready.priority,
               ready.enqueue_shard, ready.lane_seq, ready.job_id
        FROM %1$I.ready_entries AS ready
        JOIN %1$I.queue_claim_heads AS heads
          ON heads.queue = ready.queue
         AND heads.priority = ready.priority
         AND heads.enqueue_shard = ready.enqueue_shard
        WHERE ready.ready_slot = $1 AND ready.ready_generation = $2
          AND ready.queue = $3 AND ready.enqueue_shard = $4
          AND ready.lane_seq = $5 AND ready.job_id = $6
          AND heads.seq_name IS NOT NULL
          AND ready.lane_seq >= %1$I.sequence_next_value(heads.seq_name)
        ON CONFLICT DO NOTHING$q$, v_schema);

    v_lock_sql := $q$
        WITH locks AS MATERIALIZED (
            SELECT DISTINCT pg_catalog.hashtextextended(
                       format('qel.receipt.complete:%s:%s', input.job_id, input.run_lease), 0) AS lock_key
            FROM unnest($1::bigint[], $2::bigint[]) AS input(job_id, run_lease)
            ORDER BY lock_key)
        SELECT count(pg_catalog.pg_advisory_xact_lock(lock_key)) FROM locks$q$;

    v_close_sql := format($q$
        WITH refs AS (
            SELECT DISTINCT * FROM unnest($1::bigint[], $2::bigint[]) AS r(job_id, run_lease)
        ),
        open_claims AS (
            SELECT claims.claim_slot, claims.job_id, claims.run_lease
            FROM %1$I.lease_claims AS claims
            JOIN refs ON refs.job_id = claims.job_id AND refs.run_lease = claims.run_lease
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
        ),
        open_items AS (
            SELECT claim_batches.claim_slot, claim_batches.ready_slot,
                   claim_batches.ready_generation, items.receipt_id
            FROM %1$I.lease_claim_batches AS claim_batches
            CROSS JOIN LATERAL unnest(claim_batches.job_ids, claim_batches.run_leases,
                                      claim_batches.receipt_ids)
                 AS items(job_id, run_lease, receipt_id)
            JOIN refs ON refs.job_id = items.job_id AND refs.run_lease = items.run_lease
            WHERE NOT EXISTS (SELECT 1 FROM %1$I.lease_claim_closures AS closures
                              WHERE closures.claim_slot = claim_batches.claim_slot
                                AND closures.job_id = items.job_id
                                AND closures.run_lease = items.run_lease)
              AND NOT EXISTS (SELECT 1 FROM %1$I.lease_claim_closure_batches AS closure_batches
                              WHERE closure_batches.claim_slot = claim_batches.claim_slot
                                AND closure_batches.receipt_ranges @> items.receipt_id)
              AND NOT EXISTS (SELECT 1 FROM %1$I.done_entries AS done
                              WHERE done.job_id = items.job_id AND done.run_lease = items.run_lease)
              AND NOT EXISTS (SELECT 1 FROM %1$I.deferred_jobs AS deferred
                              WHERE deferred.job_id = items.job_id AND deferred.run_lease = items.run_lease)
              AND NOT EXISTS (SELECT 1 FROM %1$I.dlq_entries AS dlq
                              WHERE dlq.job_id = items.job_id AND dlq.run_lease = items.run_lease)
        ),
        inserted AS (
            INSERT INTO %1$I.lease_claim_closures (claim_slot, job_id, run_lease, outcome, closed_at)
            SELECT claim_slot, job_id, run_lease, $3, clock_timestamp() FROM open_claims
            ON CONFLICT (claim_slot, job_id, run_lease) DO NOTHING
            RETURNING claim_slot, job_id, run_lease, closed_at
        ),
        inserted_batches AS (
            INSERT INTO %1$I.lease_claim_closure_batches
                (claim_slot, ready_slot, ready_generation, outcome, closed_count,
                 receipt_ids, receipt_ranges, closed_at)
            SELECT claim_slot, ready_slot, ready_generation, $3, count(*)::int,
                   array_agg(receipt_id ORDER BY receipt_id),
                   range_agg(int8range(receipt_id, receipt_id + 1, '[)')),
                   clock_timestamp()
            FROM open_items
            GROUP BY claim_slot, ready_slot, ready_generation
            RETURNING claim_slot
        ),
        marked AS (
            UPDATE %1$I.lease_claims AS claims
            SET closed_at = COALESCE(claims.closed_at, inserted.closed_at)
            FROM inserted
            WHERE claims.claim_slot = inserted.claim_slot
              AND claims.job_id = inserted.job_id
              AND claims.run_lease = inserted.run_lease
            RETURNING claims.job_id
        )
        SELECT (SELECT count(*) FROM marked) + (SELECT count(*) FROM inserted_batches)$q$,
        v_schema);

    -- 1. A waiting ready row: tombstoned, the row itself stays. A row that a
    --    claim holds locked right now is passed over, and so is a row that a
    --    claim has already spent while the cursor has not moved past it yet:
    --    that job is running, and is found in the places below.
    EXECUTE format($q$
        WITH target AS (
            SELECT ready.ready_slot, ready.ready_generation, ready.queue, ready.priority,
                   ready.enqueue_shard, ready.lane_seq, ready.job_id,
                   ready.unique_key, ready.unique_states
            FROM %1$I.ready_entries AS ready
            JOIN %1$I.queue_claim_heads AS heads
              ON heads.queue = ready.queue
             AND heads.priority = ready.priority
             AND heads.enqueue_shard = ready.enqueue_shard
            WHERE ready.job_id = $1
              AND heads.seq_name IS NOT NULL
              AND ready.lane_seq >= %1$I.sequence_next_value(heads.seq_name)
              AND NOT EXISTS (
                  SELECT 1 FROM %1$I.ready_tombstones AS tomb
                  WHERE tomb.ready_slot = ready.ready_slot
                    AND tomb.ready_generation = ready.ready_generation
                    AND tomb.queue = ready.queue
                    AND tomb.priority = ready.priority
                    AND tomb.enqueue_shard = ready.enqueue_shard
                    AND tomb.lane_seq = ready.lane_seq)
              AND NOT EXISTS (
                  SELECT 1 FROM %1$I.ready_claim_attempt_batches AS attempts
                  WHERE attempts.ready_slot = ready.ready_slot
                    AND attempts.ready_generation = ready.ready_generation
                    AND attempts.queue = ready.queue
                    AND attempts.priority = ready.priority
                    AND attempts.enqueue_shard = ready.enqueue_shard
                    AND attempts.first_lane_seq <= ready.lane_seq
                    AND attempts.next_lane_seq > ready.lane_seq
                    AND attempts.lane_ranges @> int8range(ready.lane_seq, ready.lane_seq + 1))
              AND NOT EXISTS (SELECT 1 FROM %1$I.lease_claims AS claims
                              WHERE claims.job_id = ready.job_id AND claims.run_lease = ready.run_lease + 1)
              AND NOT EXISTS (SELECT 1 FROM %1$I.leases AS lease
                              WHERE lease.job_id = ready.job_id AND lease.run_lease = ready.run_lease + 1)
              AND NOT EXISTS (SELECT 1 FROM %1$I.done_entries AS done
                              WHERE done.job_id = ready.job_id AND done.run_lease = ready.run_lease + 1)
              AND NOT EXISTS (SELECT 1 FROM %1$I.deferred_jobs AS deferred
                              WHERE deferred.job_id = ready.job_id AND deferred.run_lease = ready.run_lease + 1)
              AND NOT EXISTS (SELECT 1 FROM %1$I.dlq_entries AS dlq
                              WHERE dlq.job_id = ready.job_id AND dlq.run_lease = ready.run_lease + 1)
              AND NOT EXISTS (SELECT 1 FROM %1$I.ready_entries AS newer
                              WHERE newer.job_id = ready.job_id AND newer.run_lease = ready.run_lease + 1)
            ORDER BY ready.lane_seq DESC
            LIMIT 1
            FOR UPDATE OF ready SKIP LOCKED
        ),
        tombstone AS (
            INSERT INTO %1$I.ready_tombstones
                (ready_slot, ready_generation, queue, priority, enqueue_shard, lane_seq, job_id)
            SELECT ready_slot, ready_generation, queue, priority, enqueue_shard, lane_seq, job_id
            FROM target
            ON CONFLICT DO NOTHING
        )
        SELECT unique_key, unique_states FROM target$q$, v_schema)
    INTO v_key, v_states USING p_id;
    GET DIAGNOSTICS v_rows = ROW_COUNT;
    IF v_rows > 0 THEN
        PERFORM qel.release_queue_storage_unique_claim(p_id, v_key, v_states, 'available');
        RETURN TRUE;
    END IF;

    -- 2. A scheduled or retryable job.
    EXECUTE format('DELETE FROM %I.deferred_jobs WHERE job_id = $1
                    RETURNING state, unique_key, unique_states', v_schema)
    INTO v_state, v_key, v_states USING p_id;
    GET DIAGNOSTICS v_rows = ROW_COUNT;
    IF v_rows > 0 THEN
        PERFORM qel.release_queue_storage_unique_claim(p_id, v_key, v_states, v_state);
        RETURN TRUE;
    END IF;

    -- 3. A running or waiting attempt under a lease: the lease and its
    --    attempt state go, its receipts are closed.
    FOR rec IN EXECUTE format($q$
        WITH deleted AS (
            DELETE FROM %1$I.leases AS lease WHERE lease.job_id = $1
            RETURNING lease.ready_slot, lease.ready_generation, lease.queue,
                      lease.enqueue_shard, lease.lane_seq, lease.job_id,
                      lease.run_lease, lease.state
        ),
        attempt AS (
            DELETE FROM %1$I.attempt_state AS attempt
            USING deleted
            WHERE attempt.job_id = deleted.job_id AND attempt.run_lease = deleted.run_lease
        )
        SELECT deleted.*, ready.unique_key, ready.unique_states
        FROM deleted
        LEFT JOIN %1$I.ready_entries AS ready
          ON ready.ready_slot = deleted.ready_slot
         AND ready.ready_generation = deleted.ready_generation
         AND ready.queue = deleted.queue
         AND ready.enqueue_shard = deleted.enqueue_shard
         AND ready.lane_seq = deleted.lane_seq
         AND ready.job_id = deleted.job_id
        ORDER BY deleted.run_lease$q$, v_schema) USING p_id
    LOOP
        v_found := TRUE;
        EXECUTE v_lock_sql USING ARRAY[p_id], ARRAY[rec.run_lease];
        EXECUTE v_close_sql USING ARRAY[p_id], ARRAY[rec.run_lease], 'rescue';
        EXECUTE v_tombstone_sql USING rec.ready_slot, rec.ready_generation, rec.queue,
                                      rec.enqueue_shard, rec.lane_seq, p_id;
        PERFORM qel.release_queue_storage_unique_claim(p_id, rec.unique_key,
                                                       rec.unique_states, rec.state);
    END LOOP;
    IF v_found THEN
        RETURN TRUE;
    END IF;

    -- 4. A running attempt held only by an open receipt (receipts mode: the
    --    worker has claimed the job but not written a lease yet).
    FOR rec IN EXECUTE format($q$
        SELECT claims.run_lease, claims.ready_slot, claims.ready_generation,
               claims.queue, claims.enqueue_shard, claims.lane_seq
        FROM %1$I.lease_claims AS claims
        WHERE claims.job_id = $1
          AND claims.closed_at IS NULL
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
        UNION
        SELECT items.run_lease, claim_batches.ready_slot, claim_batches.ready_generation,
               claim_batches.queue, claim_batches.enqueue_shard, items.lane_seq
        FROM %1$I.lease_claim_batches AS claim_batches
        CROSS JOIN LATERAL unnest(claim_batches.job_ids, claim_batches.run_leases,
                                  claim_batches.receipt_ids, claim_batches.lane_seqs)
             AS items(job_id, run_lease, receipt_id, lane_seq)
        WHERE items.job_id = $1
          AND NOT EXISTS (SELECT 1 FROM %1$I.lease_claim_closures AS closures
                          WHERE closures.claim_slot = claim_batches.claim_slot
                            AND closures.job_id = items.job_id
                            AND closures.run_lease = items.run_lease)
          AND NOT EXISTS (SELECT 1 FROM %1$I.lease_claim_closure_batches AS closure_batches
                          WHERE closure_batches.claim_slot = claim_batches.claim_slot
                            AND closure_batches.receipt_ranges @> items.receipt_id)
          AND NOT EXISTS (SELECT 1 FROM %1$I.done_entries AS done
                          WHERE done.job_id = items.job_id AND done.run_lease = items.run_lease)
          AND NOT EXISTS (SELECT 1 FROM %1$I.deferred_jobs AS deferred
                          WHERE deferred.job_id = items.job_id AND deferred.run_lease = items.run_lease)
          AND NOT EXISTS (SELECT 1 FROM %1$I.dlq_entries AS dlq
                          WHERE dlq.job_id = items.job_id AND dlq.run_lease = items.run_lease)
        ORDER BY 1$q$, v_schema) USING p_id
    LOOP
        -- The worker may finish this attempt at the same moment; the
        -- completion lock decides who closes the receipt. Closed by the
        -- worker meanwhile: the attempt is left to the terminal places below.
        EXECUTE v_lock_sql USING ARRAY[p_id], ARRAY[rec.run_lease];
        EXECUTE v_close_sql INTO v_rows USING ARRAY[p_id], ARRAY[rec.run_lease], 'rescue';
        CONTINUE WHEN v_rows = 0;
        v_found := TRUE;
        -- A lease the worker materialised meanwhile goes with the receipt.
        EXECUTE format('DELETE FROM %I.leases WHERE job_id = $1 AND run_lease = $2', v_schema)
            USING p_id, rec.run_lease;
        EXECUTE format('DELETE FROM %I.attempt_state WHERE job_id = $1 AND run_lease = $2', v_schema)
            USING p_id, rec.run_lease;
        EXECUTE v_tombstone_sql USING rec.ready_slot, rec.ready_generation, rec.queue,
                                      rec.enqueue_shard, rec.lane_seq, p_id;
        EXECUTE format('SELECT unique_key, unique_states FROM %I.ready_entries
                        WHERE ready_slot = $1 AND ready_generation = $2 AND queue = $3
                          AND enqueue_shard = $4 AND lane_seq = $5 AND job_id = $6', v_schema)
            INTO v_key, v_states
            USING rec.ready_slot, rec.ready_generation, rec.queue, rec.enqueue_shard,
                  rec.lane_seq, p_id;
        PERFORM qel.release_queue_storage_unique_claim(p_id, v_key, v_states, 'running');
    END LOOP;
    IF v_found THEN
        RETURN TRUE;
    END IF;

    -- 5. Terminal rows. Every row removed gets its own closure and its own
    --    -1 count delta, so the terminal counts never drift. The completion
    --    locks are taken before the rows go.
    EXECUTE format('SELECT array_agg(run_lease ORDER BY run_lease) FROM %I.done_entries
                    WHERE job_id = $1', v_schema)
        INTO v_run_leases USING p_id;
    IF v_run_leases IS NOT NULL THEN
        EXECUTE v_lock_sql USING array_fill(p_id, ARRAY[cardinality(v_run_leases)]), v_run_leases;
        v_has_deltas := to_regclass(format('%I.%I', v_schema, 'queue_terminal_count_deltas')) IS NOT NULL;
        v_has_counts := to_regclass(format('%I.%I', v_schema, 'queue_terminal_live_counts')) IS NOT NULL;
        FOR rec IN EXECUTE format($q$
            WITH deleted AS (
                DELETE FROM %1$I.done_entries AS done WHERE done.job_id = $1
                RETURNING done.ready_slot, done.ready_generation, done.queue, done.priority,
                          done.enqueue_shard, done.lane_seq, done.job_id, done.run_lease,
                          done.state, done.unique_key, done.unique_states
            )
            SELECT deleted.ready_slot, deleted.ready_generation, deleted.queue,
                   deleted.priority, deleted.enqueue_shard, deleted.lane_seq,
                   deleted.run_lease, deleted.state,
                   COALESCE(deleted.unique_key, ready.unique_key) AS unique_key,
                   COALESCE(deleted.unique_states, ready.unique_states) AS unique_states
            FROM deleted
            LEFT JOIN %1$I.ready_entries AS ready
              ON ready.ready_slot = deleted.ready_slot
             AND ready.ready_generation = deleted.ready_generation
             AND ready.queue = deleted.queue
             AND ready.enqueue_shard = deleted.enqueue_shard
             AND ready.lane_seq = deleted.lane_seq
             AND ready.job_id = deleted.job_id
            ORDER BY deleted.run_lease$q$, v_schema) USING p_id
        LOOP
            v_found := TRUE;
            -- The terminal row was the attempt's closure evidence; without
            -- it the receipt would read as open again.
            EXECUTE v_close_sql USING ARRAY[p_id], ARRAY[rec.run_lease], 'terminal_removed';
            -- The delta is keyed like the row it cancels out, so that the
            -- live counts stay equal to the terminal rows per key.
            IF v_has_deltas THEN
                EXECUTE format(
                    'INSERT INTO %I.queue_terminal_count_deltas
                         (ready_slot, ready_generation, queue, priority, enqueue_shard,
                          counter_bucket, terminal_delta)
                     VALUES ($1, $2, $3, $4, $5, mod(mod($6, 256::bigint) + 256::bigint, 256::bigint)::smallint, -1)',
                    v_schema)
                    USING rec.ready_slot, rec.ready_generation, rec.queue, rec.priority,
                          rec.enqueue_shard, p_id;
            ELSIF v_has_counts THEN
                EXECUTE format(
                    'UPDATE %I.queue_terminal_live_counts
                     SET live_terminal_count = GREATEST(live_terminal_count - 1, 0)
                     WHERE ready_slot = $1 AND queue = $2 AND priority = $3
                       AND enqueue_shard = $4
                       AND counter_bucket = mod(mod($5, 256::bigint) + 256::bigint, 256::bigint)::smallint',
                    v_schema)
                    USING rec.ready_slot, rec.queue, rec.priority, rec.enqueue_shard, p_id;
            END IF;
            EXECUTE v_tombstone_sql USING rec.ready_slot, rec.ready_generation, rec.queue,
                                          rec.enqueue_shard, rec.lane_seq, p_id;
            PERFORM qel.release_queue_storage_unique_claim(p_id, rec.unique_key,
                                                           rec.unique_states, rec.state);
        END LOOP;
        IF v_found THEN
            RETURN TRUE;
        END IF;
    END IF;

    -- 6. A completion kept in compact receipt history: hidden by a completion
    --    tombstone. Such history is not part of the terminal counts.
    EXECUTE format($q$
        WITH item AS (
            SELECT completions.ready_slot, completions.ready_generation, completions.queue,
                   completions.priority, completions.enqueue_shard, items.job_id,
                   items.run_lease, items.lane_seq, ready.unique_key, ready.unique_states
            FROM %1$I.receipt_completion_batches AS completions
            CROSS JOIN LATERAL unnest(completions.job_ids, completions.run_leases,
                                      completions.lane_seqs)
                 AS items(job_id, run_lease, lane_seq)
            JOIN %1$I.ready_entries AS ready
              ON ready.ready_slot = completions.ready_slot
             AND ready.ready_generation = completions.ready_generation
             AND ready.queue = completions.queue
             AND ready.enqueue_shard = completions.enqueue_shard
             AND ready.lane_seq = items.lane_seq
             AND ready.job_id = items.job_id
            WHERE items.job_id = $1
              AND NOT EXISTS (SELECT 1 FROM %1$I.receipt_completion_tombstones AS removed
                              WHERE removed.ready_slot = completions.ready_slot
                                AND removed.ready_generation = completions.ready_generation
                                AND removed.job_id = items.job_id
                                AND removed.run_lease = items.run_lease)
            ORDER BY completions.finalized_at DESC
            LIMIT 1
        ),
        removed AS (
            INSERT INTO %1$I.receipt_completion_tombstones
                (ready_slot, ready_generation, job_id, run_lease, queue, priority,
                 enqueue_shard, lane_seq)
            SELECT ready_slot, ready_generation, job_id, run_lease, queue, priority,
                   enqueue_shard, lane_seq
            FROM item
            ON CONFLICT (ready_slot, job_id, run_lease) DO NOTHING
        )
        SELECT ready_slot, ready_generation, queue, enqueue_shard, lane_seq,
               unique_key, unique_states
        FROM item$q$, v_schema)
    INTO rec USING p_id;
    GET DIAGNOSTICS v_rows = ROW_COUNT;
    IF v_rows > 0 THEN
        EXECUTE v_tombstone_sql USING rec.ready_slot, rec.ready_generation, rec.queue,
                                      rec.enqueue_shard, rec.lane_seq, p_id;
        PERFORM qel.release_queue_storage_unique_claim(p_id, rec.unique_key,
                                                       rec.unique_states, 'completed');
        RETURN TRUE;
    END IF;

    -- 7. A dead-letter entry.
    EXECUTE format('DELETE FROM %I.dlq_entries WHERE job_id = $1
                    RETURNING state, unique_key, unique_states', v_schema)
    INTO v_state, v_key, v_states USING p_id;
    GET DIAGNOSTICS v_rows = ROW_COUNT;
    IF v_rows > 0 THEN
        PERFORM qel.release_queue_storage_unique_claim(p_id, v_key, v_states, v_state);
        RETURN TRUE;
    END IF;

    RETURN FALSE;
END
$fn$;

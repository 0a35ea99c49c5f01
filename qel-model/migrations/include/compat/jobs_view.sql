-- The jobs view over either engine. Its rows are exactly those of
-- qel.jobs_compat(), but it is built as plain SQL wherever it can be, so
-- that a lookup by id reaches indexes and an ordered read by id can merge
-- ordered index scans, instead of materialising every job through the
-- set-returning function:
--   - the canonical tables are read directly;
--   - the substrate that routing names (when it has the current shape) is
--     read directly too: the view then names that substrate's tables, and is
--     built again whenever routing moves to another substrate or back
--     (qel.rebuild_jobs_view, called by the transition functions and by
--     every migration that re-creates this layer);
--   - any other substrate (routing changed without a rebuild, or by a role
--     that may not rebuild the view) is read through qel.jobs_compat(), so
--     the view is right in every state and only slower in the rare ones.
--
-- Which source contributes is decided by one routing test per statement (an
-- InitPlan over qel.active_queue_storage_schema()) that the planner pushes
-- into every branch as a one-time filter: exactly one source's rows are
-- read. The test sits on the outer query rather than on each branch,
-- because branches with WHERE clauses of their own would not be merged into
-- one append relation and would lose their indexes' ordering.
--
-- A substrate keeps one job in several places (its ready row stays behind a
-- claim, a finished attempt keeps its ready row, a retried job has rows of
-- several run leases). The view lists every ready, deferred, terminal and
-- dead-letter row of the substrate, which together name every job it holds,
-- and asks qel.jobs_queue_storage_row for the job's row once per job: only
-- for the first of those entries (in a fixed order), so a job shows once.
-- That function reads the job's traces by its id, one small statement at a
-- time, each planned once per session.

-- The rank of a state in the choice between a job's traces.
CREATE OR REPLACE FUNCTION qel.queue_storage_state_rank(p_state qel.job_state)
RETURNS INT
LANGUAGE sql
IMMUTABLE
AS $$
    SELECT CASE p_state
               WHEN 'running' THEN 4 WHEN 'waiting_external' THEN 4
               WHEN 'scheduled' THEN 3 WHEN 'retryable' THEN 3
               WHEN 'available' THEN 2
               ELSE 1 END
$$;

-- Whether a substrate has every relation the direct read needs.
CREATE OR REPLACE FUNCTION qel.jobs_view_can_read_directly(p_schema TEXT)
RETURNS BOOLEAN
LANGUAGE sql
STABLE
SET search_path = pg_catalog, qel
AS $$
    SELECT CASE WHEN p_schema IS NULL OR p_schema !~ '^[a-z_][a-z0-9_]*$' THEN FALSE
                ELSE to_regprocedure(format('%I.claim_ready_runtime(text,bigint,double precision,double precision)',
                                            p_schema)) IS NOT NULL
                     AND to_regprocedure(format('%I.sequence_next_value(text)', p_schema)) IS NOT NULL
                     AND to_regprocedure('qel.queue_storage_lane_span(integer,bigint,text,smallint,bigint[])') IS NOT NULL
                     AND (SELECT bool_and(to_regclass(format('%I.%I', p_schema, t)) IS NOT NULL)
                          FROM unnest(ARRAY['ready_entries', 'ready_tombstones', 'deferred_jobs', 'leases',
                                            'attempt_state', 'lease_claims', 'lease_claim_closures',
                                            'lease_claim_batches', 'lease_claim_closure_batches', 'done_entries',
                                            'receipt_completion_batches', 'receipt_completion_tombstones',
                                            'dlq_entries', 'queue_claim_heads']) AS t)
           END
$$;

-- The substrate whose tables the view reads directly, NULL when none.
CREATE OR REPLACE FUNCTION qel.jobs_view_substrate()
RETURNS TEXT
LANGUAGE sql
STABLE
SET search_path = pg_catalog, qel
AS $$
    SELECT min(n.nspname)
    FROM pg_rewrite AS rw
    JOIN pg_depend AS d ON d.classid = 'pg_rewrite'::regclass AND d.objid = rw.oid
    JOIN pg_class AS c ON c.oid = d.refobjid AND d.refclassid = 'pg_class'::regclass
    JOIN pg_namespace AS n ON n.oid = c.relnamespace
    WHERE rw.ev_class = to_regclass('qel.jobs')
      AND c.relname = 'ready_entries'
$$;

-- Builds the view for the substrate routing names now (or for none), and the
-- function it reads that substrate's jobs with. Without p_force nothing is
-- done while the view already reads the right substrate, so that the
-- transitions do not lock the view for nothing. A role that may not replace
-- the view (a worker runtime finalizing a fresh installation, for example)
-- leaves it as it is: it still shows the right rows, through
-- qel.jobs_compat(), until a role that may runs the next transition or
-- migration.
CREATE OR REPLACE FUNCTION qel.rebuild_jobs_view(p_force BOOLEAN DEFAULT FALSE)
RETURNS VOID
LANGUAGE plpgsql
SET search_path = pg_catalog, qel, public
AS $build$
DECLARE
    -- The 27 columns in the view's order, with the type a NULL of each needs.
    v_columns CONSTANT TEXT[] := ARRAY[
        'id', 'kind', 'queue', 'args', 'state', 'priority', 'attempt', 'max_attempts', 'run_at',
        'heartbeat_at', 'deadline_at', 'attempted_at', 'finalized_at', 'created_at', 'errors',
        'metadata', 'tags', 'unique_key', 'unique_states', 'callback_id', 'callback_timeout_at',
        'callback_filter', 'callback_on_complete', 'callback_on_fail', 'callback_transform',
        'run_lease', 'progress'];
    v_types CONSTANT TEXT[] := ARRAY[
        'bigint', 'text', 'text', 'jsonb', 'qel.job_state', 'smallint', 'smallint', 'smallint',
        'timestamptz', 'timestamptz', 'timestamptz', 'timestamptz', 'timestamptz', 'timestamptz',
        'jsonb[]', 'jsonb', 'text[]', 'bytea', 'bit(8)', 'uuid', 'timestamptz', 'text', 'text',
        'text', 'text', 'bigint', 'jsonb'];
    v_schema TEXT := qel.active_queue_storage_schema();
    v_current TEXT := qel.jobs_view_substrate();
    v_canonical_h TEXT;
    v_canonical_s TEXT;
    v_compat TEXT;
    v_nulls TEXT;
    v_picked TEXT;
    v_sql TEXT;
BEGIN
    IF NOT qel.jobs_view_can_read_directly(v_schema) THEN
        v_schema := NULL;
    END IF;
    IF NOT p_force AND v_schema IS NOT DISTINCT FROM v_current THEN
        RETURN;
    END IF;
    IF NOT pg_has_role((SELECT c.relowner FROM pg_class AS c WHERE c.oid = 'qel.jobs'::regclass), 'USAGE') THEN
        RETURN;
    END IF;

    SELECT string_agg('h.' || c, ', ' ORDER BY o),
           string_agg('s.' || c, ', ' ORDER BY o),
           string_agg(CASE WHEN c = 'unique_states' THEN 'c.unique_states::bit(8)' ELSE 'c.' || c END, ', ' ORDER BY o),
           string_agg(CASE WHEN c = 'id' THEN 'e.job_id' ELSE format('NULL::%s', t) END, ', ' ORDER BY o),
           string_agg(CASE WHEN c = 'id' THEN 'j.id'
                           ELSE format('(CASE WHEN j.entry_rank IS NULL THEN j.%1$s ELSE r.%1$s END)::%2$s AS %1$s',
                                       c, t) END,
                      ', ' ORDER BY o)
      INTO v_canonical_h, v_canonical_s, v_compat, v_nulls, v_picked
      FROM unnest(v_columns, v_types) WITH ORDINALITY AS col(c, t, o);

    IF v_schema IS NULL THEN
        v_sql := format($view$
CREATE OR REPLACE VIEW qel.jobs AS
SELECT %1$s
FROM (
    SELECT FALSE AS from_substrate, %2$s
    FROM qel.jobs_hot AS h
    UNION ALL
    SELECT FALSE, %3$s
    FROM qel.scheduled_jobs AS s
    UNION ALL
    SELECT TRUE, %4$s
    FROM qel.jobs_compat() AS c
) AS j
WHERE j.from_substrate = ((SELECT qel.active_queue_storage_schema()) IS NOT NULL)
$view$,
            (SELECT string_agg('j.' || c, ', ' ORDER BY o) FROM unnest(v_columns) WITH ORDINALITY AS col(c, o)),
            v_canonical_h, v_canonical_s, v_compat);
        EXECUTE v_sql;
        DROP FUNCTION IF EXISTS qel.jobs_queue_storage_row(BIGINT, INT, OID, TID);
        RETURN;
    END IF;

    PERFORM qel.install_jobs_queue_storage_row(v_schema);

    -- Entry ranks: 1 ready row, 2 deferred row, 3 terminal row, 4 dead-letter
    -- row. Source 0 is the canonical engine, 1 this substrate, 2 any other.
    v_sql := format($view$
CREATE OR REPLACE VIEW qel.jobs AS
SELECT %1$s
FROM (
    SELECT 0 AS source, NULL::int AS entry_rank, NULL::oid AS entry_table, NULL::tid AS entry_row, %2$s
    FROM qel.jobs_hot AS h
    UNION ALL
    SELECT 0, NULL, NULL, NULL, %3$s
    FROM qel.scheduled_jobs AS s
    UNION ALL
    SELECT 1, 1, e.tableoid, e.ctid, %4$s
    FROM %6$I.ready_entries AS e
    UNION ALL
    SELECT 1, 2, e.tableoid, e.ctid, %4$s
    FROM %6$I.deferred_jobs AS e
    UNION ALL
    SELECT 1, 3, e.tableoid, e.ctid, %4$s
    FROM %6$I.done_entries AS e
    UNION ALL
    SELECT 1, 4, e.tableoid, e.ctid, %4$s
    FROM %6$I.dlq_entries AS e
    UNION ALL
    SELECT 2, NULL, NULL, NULL, %5$s
    FROM qel.jobs_compat() AS c
) AS j
LEFT JOIN LATERAL qel.jobs_queue_storage_row(j.id, j.entry_rank, j.entry_table, j.entry_row) AS r ON TRUE
WHERE j.source = (SELECT CASE WHEN routed.schema_name IS NULL THEN 0
                              WHEN routed.schema_name = %7$L THEN 1
                              ELSE 2 END
                  FROM (SELECT qel.active_queue_storage_schema() AS schema_name) AS routed)
  AND (j.entry_rank IS NULL OR r.id IS NOT NULL)
$view$,
        v_picked, v_canonical_h, v_canonical_s, v_nulls, v_compat, v_schema, v_schema);
    EXECUTE v_sql;
END
$build$;

-- The row of one job of the substrate, for one of its entries: nothing when
-- the entry is not the job's first (ready rows first, then the deferred row,
-- the terminal rows, the dead-letter row; within a table in (table, tuple)
-- order) or when no trace of the job makes a row.
--
-- Every trace is a candidate, exactly as qel.jobs_compat() reads them, and
-- the chosen one is the same: highest run lease, then latest activity, then
-- the more advanced state, then the later source (a later row of the same
-- source wins a full tie). Leases and claims carry the effective (aged)
-- priority of the claim, ready rows the priority of their lane; a lease,
-- claim or terminal row therefore finds its ready row by slot, generation,
-- queue, shard, lane position and job id, never by priority.
--
-- The job's rows are read by its id, and what hangs off a ready row by that
-- row's lane position: compact claim and completion batches through their
-- lane-span indexes. Conditions that compare a batch with the ready row
-- use IS NOT DISTINCT FROM (the columns are never NULL), so that no plan
-- can prefer scanning every batch of a slot over the lane-span index.
CREATE OR REPLACE FUNCTION qel.install_jobs_queue_storage_row(p_schema TEXT)
RETURNS VOID
LANGUAGE plpgsql
SET search_path = pg_catalog, qel, public
AS $install$
DECLARE
    v_sql TEXT;
    v_queue_slots INT;
    v_claim_slots INT;
    v_partition INT;
    v_completion_cases TEXT;
    v_closure_cases TEXT;
    -- Successful receipt completions of one ready row, kept as compact batch
    -- history; @completions@ and @removed@ name the tables read.
    v_completion_query CONSTANT TEXT := $completion$
                FOR v_candidate IN
                    SELECT @keys@ FROM (
                        SELECT 7 AS source, items.job_id, v_row.kind AS kind, completions.queue,
                               v_row.args AS args, 'completed'::qel.job_state AS state, completions.priority,
                               items.attempt, v_row.max_attempts AS max_attempts, v_row.run_at AS run_at,
                               NULL::timestamptz AS heartbeat_at, NULL::timestamptz AS deadline_at,
                               items.attempted_at, completions.finalized_at, v_row.created_at AS created_at,
                               COALESCE(v_row.payload, '{}'::jsonb) AS payload,
                               v_row.unique_key AS unique_key, v_row.unique_states AS unique_states,
                               NULL::uuid AS callback_id, NULL::timestamptz AS callback_timeout_at,
                               NULL::text AS callback_filter, NULL::text AS callback_on_complete,
                               NULL::text AS callback_on_fail, NULL::text AS callback_transform,
                               items.run_lease, NULL::jsonb AS attempt_progress, NULL::jsonb AS callback_result
                          FROM @completions@ AS completions
                         CROSS JOIN LATERAL unnest(completions.job_ids, completions.run_leases,
                                                   completions.lane_seqs, completions.attempts,
                                                   completions.attempted_ats)
                              AS items(job_id, run_lease, lane_seq, attempt, attempted_at)
                         WHERE qel.queue_storage_lane_span(completions.ready_slot, completions.ready_generation,
                                                           completions.queue, completions.enqueue_shard,
                                                           completions.lane_seqs) @> v_position
                           AND completions.ready_slot IS NOT DISTINCT FROM v_row.ready_slot
                           AND completions.ready_generation IS NOT DISTINCT FROM v_row.ready_generation
                           AND completions.queue IS NOT DISTINCT FROM v_row.queue
                           AND completions.enqueue_shard IS NOT DISTINCT FROM v_row.enqueue_shard
                           AND items.lane_seq = v_row.lane_seq
                           AND items.job_id = v_row.job_id
                           AND NOT EXISTS (SELECT 1 FROM @removed@ AS removed
                                           WHERE removed.ready_slot = completions.ready_slot
                                             AND removed.ready_generation = completions.ready_generation
                                             AND removed.job_id = items.job_id
                                             AND removed.run_lease = items.run_lease)
                    ) AS c
                LOOP
@consider@
                END LOOP;
$completion$;
BEGIN
    IF NOT qel.jobs_view_can_read_directly(p_schema) THEN
        RAISE EXCEPTION 'queue storage schema "%" lacks the relations the jobs view reads', p_schema
            USING ERRCODE = '55000';
    END IF;

    v_sql := $tpl$
CREATE OR REPLACE FUNCTION qel.jobs_queue_storage_row(
    p_job_id BIGINT, p_entry_rank INT, p_entry_table OID, p_entry_row TID)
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
STRICT
ROWS 1
SET search_path = pg_catalog, qel, public
-- Small statements that each find a few rows by key: the plan is index
-- probes and nested loops whatever the statistics say (a table that an
-- ANALYZE found empty would otherwise be read whole, and its plan change as
-- it fills), made once per session and never compiled.
SET plan_cache_mode = force_generic_plan
SET enable_seqscan = off
SET enable_bitmapscan = off
SET enable_hashjoin = off
SET enable_mergejoin = off
SET enable_memoize = off
SET jit = off
AS $body$
#variable_conflict use_column
DECLARE
    v_ready @schema@.ready_entries[];
    v_ready_tables OID[];
    v_ready_rows TID[];
    v_row @schema@.ready_entries;
    v_position NUMERIC;
    v_evidence BIGINT[] := '{}';
    v_deferred BOOLEAN := FALSE;
    v_done BOOLEAN := FALSE;
    v_first_done_table OID;
    v_first_done_row TID;
    v_candidate RECORD;
    v_best RECORD;
    v_found BOOLEAN := FALSE;
    v_closed BOOLEAN;
BEGIN
    SELECT array_agg(ready ORDER BY ready.tableoid, ready.ctid),
           array_agg(ready.tableoid ORDER BY ready.tableoid, ready.ctid),
           array_agg(ready.ctid ORDER BY ready.tableoid, ready.ctid)
      INTO v_ready, v_ready_tables, v_ready_rows
      FROM @schema@.ready_entries AS ready
     WHERE ready.job_id = p_job_id;
    -- A job with ready rows is listed under the first of them.
    IF v_ready IS NOT NULL
       AND (p_entry_rank <> 1 OR v_ready_tables[1] <> p_entry_table OR v_ready_rows[1] <> p_entry_row) THEN
        RETURN;
    END IF;

    -- Deferred, terminal and dead-letter rows. All of them, also those whose
    -- ready row is gone, are evidence that closes a claim of their attempt.
    FOR v_candidate IN
        SELECT @keys@ FROM (
            SELECT 2 AS source, deferred.tableoid AS entry_table, deferred.ctid AS entry_row,
                   deferred.job_id, deferred.kind, deferred.queue, deferred.args, deferred.state,
                   deferred.priority, deferred.attempt, deferred.max_attempts, deferred.run_at,
                   NULL::timestamptz AS heartbeat_at, NULL::timestamptz AS deadline_at,
                   deferred.attempted_at, deferred.finalized_at, deferred.created_at,
                   COALESCE(deferred.payload, '{}'::jsonb) AS payload, deferred.unique_key,
                   deferred.unique_states, NULL::uuid AS callback_id,
                   NULL::timestamptz AS callback_timeout_at, NULL::text AS callback_filter,
                   NULL::text AS callback_on_complete, NULL::text AS callback_on_fail,
                   NULL::text AS callback_transform, deferred.run_lease,
                   NULL::jsonb AS attempt_progress, NULL::jsonb AS callback_result
              FROM @schema@.deferred_jobs AS deferred
             WHERE deferred.job_id = p_job_id
            UNION ALL
            -- Narrow terminal rows borrow their wide columns from the ready row.
            SELECT 6, done.tableoid, done.ctid,
                   done.job_id, done.kind, done.queue,
                   COALESCE(done.args, ready.args, '{}'::jsonb), done.state, done.priority,
                   done.attempt, COALESCE(done.max_attempts, ready.max_attempts, 25::smallint),
                   COALESCE(done.run_at, ready.run_at, done.finalized_at), NULL, NULL,
                   COALESCE(done.attempted_at, ready.attempted_at), done.finalized_at,
                   COALESCE(done.created_at, ready.created_at, done.finalized_at),
                   COALESCE(done.payload, ready.payload, '{}'::jsonb),
                   COALESCE(done.unique_key, ready.unique_key),
                   COALESCE(done.unique_states, ready.unique_states),
                   NULL, NULL, NULL, NULL, NULL, NULL, done.run_lease, NULL, NULL
              FROM @schema@.done_entries AS done
              LEFT JOIN unnest(v_ready) AS ready
                ON ready.ready_slot = done.ready_slot
               AND ready.ready_generation = done.ready_generation
               AND ready.queue = done.queue
               AND ready.enqueue_shard = done.enqueue_shard
               AND ready.lane_seq = done.lane_seq
               AND ready.job_id = done.job_id
             WHERE done.job_id = p_job_id
            UNION ALL
            SELECT 8, dlq.tableoid, dlq.ctid,
                   dlq.job_id, dlq.kind, dlq.queue, dlq.args, dlq.state, dlq.priority,
                   dlq.attempt, dlq.max_attempts, dlq.run_at, NULL, NULL,
                   dlq.attempted_at, dlq.finalized_at, dlq.created_at,
                   COALESCE(dlq.payload, '{}'::jsonb), dlq.unique_key, dlq.unique_states,
                   NULL, NULL, NULL, NULL, NULL, NULL, dlq.run_lease, NULL, NULL
              FROM @schema@.dlq_entries AS dlq
             WHERE dlq.job_id = p_job_id
        ) AS c
        ORDER BY c.source, c.entry_table, c.entry_row
    LOOP
        v_evidence := v_evidence || v_candidate.run_lease;
        IF v_candidate.source = 2 THEN
            v_deferred := TRUE;
        ELSIF v_candidate.source = 6 AND NOT v_done THEN
            v_done := TRUE;
            v_first_done_table := v_candidate.entry_table;
            v_first_done_row := v_candidate.entry_row;
        END IF;
@consider@
    END LOOP;

    -- A job without ready rows is listed under its deferred row, else under
    -- its first terminal row, else under its dead-letter row.
    IF v_ready IS NULL AND NOT COALESCE(CASE p_entry_rank
            WHEN 2 THEN TRUE
            WHEN 3 THEN NOT v_deferred AND v_first_done_table = p_entry_table AND v_first_done_row = p_entry_row
            WHEN 4 THEN NOT v_deferred AND NOT v_done
            ELSE FALSE END, FALSE) THEN
        RETURN;
    END IF;

    IF v_ready IS NOT NULL THEN
        -- Every lease of the job is evidence; those on a ready row of the job
        -- are candidates (running and waiting attempts).
        FOR v_candidate IN
            SELECT @keys@ FROM (
                SELECT 3 AS source, ready.job_id IS NOT NULL AS on_ready,
                       lease.job_id, ready.kind, ready.queue, ready.args, lease.state,
                       lease.priority, lease.attempt, lease.max_attempts, ready.run_at,
                       COALESCE(attempt.heartbeat_at, lease.heartbeat_at) AS heartbeat_at,
                       lease.deadline_at, lease.attempted_at, NULL::timestamptz AS finalized_at,
                       ready.created_at, COALESCE(ready.payload, '{}'::jsonb) AS payload,
                       ready.unique_key, ready.unique_states, lease.callback_id,
                       lease.callback_timeout_at, attempt.callback_filter,
                       attempt.callback_on_complete, attempt.callback_on_fail,
                       attempt.callback_transform, lease.run_lease,
                       attempt.progress AS attempt_progress, attempt.callback_result
                  FROM @schema@.leases AS lease
                  LEFT JOIN unnest(v_ready) AS ready
                    ON ready.ready_slot = lease.ready_slot
                   AND ready.ready_generation = lease.ready_generation
                   AND ready.queue = lease.queue
                   AND ready.enqueue_shard = lease.enqueue_shard
                   AND ready.lane_seq = lease.lane_seq
                   AND ready.job_id = lease.job_id
                  LEFT JOIN @schema@.attempt_state AS attempt
                    ON attempt.job_id = lease.job_id
                   AND attempt.run_lease = lease.run_lease
                 WHERE lease.job_id = p_job_id
            ) AS c
        LOOP
            v_evidence := v_evidence || v_candidate.run_lease;
            IF v_candidate.on_ready THEN
@consider@
            END IF;
        END LOOP;

        -- Attempts held only by an open receipt claim (no lease written yet).
        -- The closure evidence is read only for the claims there are.
        FOR v_candidate IN
            SELECT @keys@ FROM (
                SELECT 4 AS source, claims.claim_slot, claims.receipt_id,
                       claims.job_id, ready.kind, ready.queue, ready.args,
                       'running'::qel.job_state AS state, claims.priority, claims.attempt,
                       claims.max_attempts, ready.run_at, attempt.heartbeat_at,
                       claims.deadline_at, claims.claimed_at AS attempted_at,
                       NULL::timestamptz AS finalized_at, ready.created_at,
                       COALESCE(ready.payload, '{}'::jsonb) AS payload, ready.unique_key,
                       ready.unique_states, NULL::uuid AS callback_id,
                       NULL::timestamptz AS callback_timeout_at, attempt.callback_filter,
                       attempt.callback_on_complete, attempt.callback_on_fail,
                       attempt.callback_transform, claims.run_lease,
                       attempt.progress AS attempt_progress, attempt.callback_result
                  FROM @schema@.lease_claims AS claims
                  JOIN unnest(v_ready) AS ready
                    ON ready.ready_slot = claims.ready_slot
                   AND ready.ready_generation = claims.ready_generation
                   AND ready.queue = claims.queue
                   AND ready.enqueue_shard = claims.enqueue_shard
                   AND ready.lane_seq = claims.lane_seq
                   AND ready.job_id = claims.job_id
                  LEFT JOIN @schema@.attempt_state AS attempt
                    ON attempt.job_id = claims.job_id
                   AND attempt.run_lease = claims.run_lease
                 WHERE claims.job_id = p_job_id
                   AND claims.closed_at IS NULL
                   AND claims.run_lease <> ALL (v_evidence)
            ) AS c
        LOOP
            CONTINUE WHEN EXISTS (SELECT 1 FROM @schema@.lease_claim_closures AS closures
                                  WHERE closures.claim_slot = v_candidate.claim_slot
                                    AND closures.job_id = v_candidate.job_id
                                    AND closures.run_lease = v_candidate.run_lease);
            CONTINUE WHEN EXISTS (SELECT 1 FROM @schema@.lease_claim_closure_batches AS closure_batches
                                  WHERE closure_batches.receipt_ranges @> v_candidate.receipt_id);
@consider@
        END LOOP;

        -- What hangs off each ready row: the row itself while it waits, and
        -- the items of compact claim and completion batches at its lane
        -- position. Partitions that the ready row's slot or the claim's slot
        -- selects are read by name, so that each statement starts on one
        -- partition instead of all of a ring.
        FOREACH v_row IN ARRAY v_ready LOOP
            v_position := qel.queue_storage_lane_position(v_row.ready_slot, v_row.ready_generation,
                                                          v_row.queue, v_row.enqueue_shard, v_row.lane_seq);

            -- Waiting: at or after the lane's claim cursor, not tombstoned.
            FOR v_candidate IN
                SELECT @keys@ FROM (
                    SELECT 1 AS source, v_row.job_id AS job_id, v_row.kind AS kind, v_row.queue AS queue,
                           v_row.args AS args, 'available'::qel.job_state AS state,
                           v_row.priority AS priority, v_row.attempt AS attempt,
                           v_row.max_attempts AS max_attempts, v_row.run_at AS run_at,
                           NULL::timestamptz AS heartbeat_at, NULL::timestamptz AS deadline_at,
                           v_row.attempted_at AS attempted_at, NULL::timestamptz AS finalized_at,
                           v_row.created_at AS created_at,
                           COALESCE(v_row.payload, '{}'::jsonb) AS payload,
                           v_row.unique_key AS unique_key, v_row.unique_states AS unique_states,
                           NULL::uuid AS callback_id, NULL::timestamptz AS callback_timeout_at,
                           NULL::text AS callback_filter, NULL::text AS callback_on_complete,
                           NULL::text AS callback_on_fail, NULL::text AS callback_transform,
                           v_row.run_lease AS run_lease, NULL::jsonb AS attempt_progress,
                           NULL::jsonb AS callback_result
                      FROM @schema@.queue_claim_heads AS heads
                     WHERE heads.queue = v_row.queue
                       AND heads.priority = v_row.priority
                       AND heads.enqueue_shard = v_row.enqueue_shard
                       AND v_row.lane_seq >= CASE
                               WHEN heads.seq_name IS NULL THEN heads.claim_seq
                               ELSE COALESCE(pg_sequence_last_value(to_regclass(format('%I.%I', @schema_lit@,
                                                                                        heads.seq_name))) + 1,
                                             @schema@.sequence_next_value(heads.seq_name))
                           END
                       AND NOT EXISTS (SELECT 1 FROM @schema@.ready_tombstones AS tomb
                                       WHERE tomb.ready_slot = v_row.ready_slot
                                         AND tomb.ready_generation = v_row.ready_generation
                                         AND tomb.queue = v_row.queue
                                         AND tomb.priority = v_row.priority
                                         AND tomb.enqueue_shard = v_row.enqueue_shard
                                         AND tomb.lane_seq = v_row.lane_seq)
                ) AS c
            LOOP
@consider@
            END LOOP;

            -- Attempts held only by an open item of a compact claim batch.
            FOR v_candidate IN
                SELECT @keys@ FROM (
                    SELECT 5 AS source, claim_batches.claim_slot, items.receipt_id,
                           items.job_id, v_row.kind AS kind, v_row.queue AS queue, v_row.args AS args,
                           'running'::qel.job_state AS state, claim_batches.priority, items.attempt,
                           items.max_attempts, v_row.run_at AS run_at, attempt.heartbeat_at,
                           claim_batches.deadline_at, claim_batches.claimed_at AS attempted_at,
                           NULL::timestamptz AS finalized_at, v_row.created_at AS created_at,
                           COALESCE(v_row.payload, '{}'::jsonb) AS payload,
                           v_row.unique_key AS unique_key, v_row.unique_states AS unique_states,
                           NULL::uuid AS callback_id, NULL::timestamptz AS callback_timeout_at,
                           attempt.callback_filter, attempt.callback_on_complete,
                           attempt.callback_on_fail, attempt.callback_transform,
                           items.run_lease, attempt.progress AS attempt_progress, attempt.callback_result
                      FROM @schema@.lease_claim_batches AS claim_batches
                     CROSS JOIN LATERAL unnest(claim_batches.job_ids, claim_batches.run_leases,
                                               claim_batches.receipt_ids, claim_batches.lane_seqs,
                                               claim_batches.attempts, claim_batches.max_attempts)
                          AS items(job_id, run_lease, receipt_id, lane_seq, attempt, max_attempts)
                      LEFT JOIN @schema@.attempt_state AS attempt
                        ON attempt.job_id = items.job_id
                       AND attempt.run_lease = items.run_lease
                     WHERE qel.queue_storage_lane_span(claim_batches.ready_slot, claim_batches.ready_generation,
                                                       claim_batches.queue, claim_batches.enqueue_shard,
                                                       claim_batches.lane_seqs) @> v_position
                       AND claim_batches.ready_slot IS NOT DISTINCT FROM v_row.ready_slot
                       AND claim_batches.ready_generation IS NOT DISTINCT FROM v_row.ready_generation
                       AND claim_batches.queue IS NOT DISTINCT FROM v_row.queue
                       AND claim_batches.enqueue_shard IS NOT DISTINCT FROM v_row.enqueue_shard
                       AND items.lane_seq = v_row.lane_seq
                       AND items.job_id = v_row.job_id
                       AND items.run_lease <> ALL (v_evidence)
                ) AS c
            LOOP
                CONTINUE WHEN EXISTS (SELECT 1 FROM @schema@.lease_claim_closures AS closures
                                      WHERE closures.claim_slot = v_candidate.claim_slot
                                        AND closures.job_id = v_candidate.job_id
                                        AND closures.run_lease = v_candidate.run_lease);
                -- A closure batch of the claim's own slot.
                CASE v_candidate.claim_slot
@closure_batch_cases@
                ELSE
                    v_closed := EXISTS (SELECT 1 FROM @schema@.lease_claim_closure_batches AS closure_batches
                                        WHERE closure_batches.receipt_ranges @> v_candidate.receipt_id
                                          AND closure_batches.claim_slot IS NOT DISTINCT FROM v_candidate.claim_slot);
                END CASE;
                CONTINUE WHEN v_closed;
@consider@
            END LOOP;

            -- Successful receipt completions kept as compact batch history,
            -- in the ready row's slot.
            CASE v_row.ready_slot
@completion_cases@
            ELSE
@completion_any_slot@
            END CASE;
        END LOOP;
    END IF;

    IF NOT v_found THEN
        RETURN;
    END IF;
    id := v_best.job_id;
    kind := v_best.kind;
    queue := v_best.queue;
    args := v_best.args;
    state := v_best.state;
    priority := v_best.priority;
    attempt := v_best.attempt;
    max_attempts := v_best.max_attempts;
    run_at := v_best.run_at;
    heartbeat_at := v_best.heartbeat_at;
    deadline_at := v_best.deadline_at;
    attempted_at := v_best.attempted_at;
    finalized_at := v_best.finalized_at;
    created_at := v_best.created_at;
    errors := qel.queue_storage_payload_errors(v_best.payload);
    metadata := COALESCE(NULLIF(v_best.payload -> 'metadata', 'null'::jsonb), '{}'::jsonb);
    IF v_best.callback_result IS NOT NULL THEN
        metadata := metadata || jsonb_build_object('_qel_callback_result', v_best.callback_result);
    END IF;
    tags := qel.queue_storage_payload_tags(v_best.payload);
    unique_key := v_best.unique_key;
    -- Stored as the text form of the mask; a short text leaves the later
    -- states unclaimed, anything else unreadable reads as no mask.
    unique_states := CASE WHEN v_best.unique_states ~ '^[01]{1,8}$'
                          THEN rpad(v_best.unique_states, 8, '0')::bit(8) END;
    callback_id := v_best.callback_id;
    callback_timeout_at := v_best.callback_timeout_at;
    callback_filter := v_best.callback_filter;
    callback_on_complete := v_best.callback_on_complete;
    callback_on_fail := v_best.callback_on_fail;
    callback_transform := v_best.callback_transform;
    run_lease := v_best.run_lease;
    progress := COALESCE(NULLIF(v_best.attempt_progress, 'null'::jsonb),
                         NULLIF(v_best.payload -> 'progress', 'null'::jsonb));
    RETURN NEXT;
END;
$body$;
$tpl$;

    -- One branch per partition of the rings, read by name.
    v_completion_cases := '';
    v_closure_cases := '';
    EXECUTE format('SELECT slot_count FROM %I.queue_ring_state WHERE singleton', p_schema) INTO v_queue_slots;
    EXECUTE format('SELECT slot_count FROM %I.claim_ring_state WHERE singleton', p_schema) INTO v_claim_slots;
    FOR v_partition IN 0 .. COALESCE(v_queue_slots, 0) - 1 LOOP
        CONTINUE WHEN to_regclass(format('%I.%I', p_schema, 'receipt_completion_batches_' || v_partition)) IS NULL
                   OR to_regclass(format('%I.%I', p_schema, 'receipt_completion_tombstones_' || v_partition)) IS NULL;
        v_completion_cases := v_completion_cases
            || format(E'            WHEN %s THEN\n', v_partition)
            || replace(replace(v_completion_query,
                   '@completions@', format('%I.%I', p_schema, 'receipt_completion_batches_' || v_partition)),
                   '@removed@', format('%I.%I', p_schema, 'receipt_completion_tombstones_' || v_partition));
    END LOOP;
    FOR v_partition IN 0 .. COALESCE(v_claim_slots, 0) - 1 LOOP
        CONTINUE WHEN to_regclass(format('%I.%I', p_schema, 'lease_claim_closure_batches_' || v_partition)) IS NULL;
        v_closure_cases := v_closure_cases || format(
            E'                WHEN %s THEN\n'
            '                    v_closed := EXISTS (SELECT 1 FROM %s AS closure_batches\n'
            '                                        WHERE closure_batches.receipt_ranges @> v_candidate.receipt_id);\n',
            v_partition, format('%I.%I', p_schema, 'lease_claim_closure_batches_' || v_partition));
    END LOOP;
    v_sql := replace(v_sql, '@completion_cases@',
                     COALESCE(NULLIF(v_completion_cases, ''), E'            WHEN NULL THEN NULL;\n'));
    v_sql := replace(v_sql, '@completion_any_slot@',
                     replace(replace(v_completion_query, '@completions@', '@schema@.receipt_completion_batches'),
                             '@removed@', '@schema@.receipt_completion_tombstones'));
    v_sql := replace(v_sql, '@closure_batch_cases@',
                     COALESCE(NULLIF(v_closure_cases, ''), E'                WHEN NULL THEN NULL;\n'));

    -- Every candidate row with the keys it is chosen by. Every source
    -- names the columns the job's row is built from alike, with the same
    -- types, so that the chosen row can be kept from any of them.
    v_sql := replace(v_sql, '@keys@', $keys$c.*,
               c.finalized_at IS NOT NULL OR c.heartbeat_at IS NOT NULL OR c.deadline_at IS NOT NULL
               OR c.attempted_at IS NOT NULL OR c.run_at IS NOT NULL AS has_activity,
               COALESCE(c.finalized_at, c.heartbeat_at, c.deadline_at, c.attempted_at, c.run_at,
                        '-infinity'::timestamptz) AS activity,
               qel.queue_storage_state_rank(c.state) AS state_rank$keys$);

    -- Later candidates win full ties, as a later source or row does.
    v_sql := replace(v_sql, '@consider@', $consider$
        IF NOT v_found THEN
            v_best := v_candidate;
            v_found := TRUE;
        ELSIF (v_candidate.run_lease, v_candidate.has_activity, v_candidate.activity,
               v_candidate.state_rank, v_candidate.source)
              >= (v_best.run_lease, v_best.has_activity, v_best.activity,
                  v_best.state_rank, v_best.source) THEN
            v_best := v_candidate;
        END IF;$consider$);
    v_sql := replace(v_sql, '@schema_lit@', quote_literal(p_schema));
    v_sql := replace(v_sql, '@schema@', quote_ident(p_schema));
    EXECUTE v_sql;
END
$install$;

SELECT qel.rebuild_jobs_view(TRUE);

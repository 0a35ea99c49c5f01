-- The storage transition: prepare, enter the mixed transition, finalize,
-- abort, and the automatic finalize of fresh installations. Each refusal
-- raises inside the function, so a refused call changes nothing.

-- The locks of a transition step, in the order every other session takes
-- them: the view qel.jobs first (a producer's INSERT INTO qel.jobs holds it
-- when its trigger asks for the routing lock; an admin action names it
-- before it asks), then the routing lock, exclusively, which waits for every
-- producer and admin action that chose an engine before this step. A step
-- that rebuilds the view takes the view's own lock, ACCESS EXCLUSIVE (LOCK
-- TABLE on a view would lock every table under it as well), by an ALTER
-- that changes nothing, so that the rebuild later in the step cannot wait
-- while the routing lock is held. A step waits a few seconds at most: behind
-- a long admin action it gives up rather than hold every producer queued
-- behind it.
CREATE OR REPLACE FUNCTION qel.storage_step_locks(p_view BOOLEAN)
RETURNS VOID
LANGUAGE plpgsql
SET search_path = pg_catalog, qel
SET lock_timeout = '5s'
AS $$
BEGIN
    IF p_view AND pg_has_role((SELECT c.relowner FROM pg_class AS c WHERE c.oid = 'qel.jobs'::regclass), 'USAGE') THEN
        ALTER VIEW qel.jobs RESET (security_barrier);
    END IF;
    PERFORM pg_advisory_xact_lock(hashtextextended('qel.storage_transition.routing', 0));
EXCEPTION WHEN lock_not_available THEN
    RAISE EXCEPTION 'an admin action is in progress; try again' USING ERRCODE = '55P03';
END
$$;
--
-- Liveness of a worker runtime: last_seen_at within three times its snapshot
-- interval in whole seconds, at least 30 seconds. The window is computed in
-- bigint and saturated at the int range, so a runtime reporting an absurd
-- interval counts as live instead of making every gate fail with an overflow.

-- Moves the substrate's job id sequence past every id the canonical tables
-- have given out or hold, so that no id names a canonical job and a job of
-- the substrate at once. It only ever moves the sequence forward. A
-- substrate that is not installed yet is left to the next call (enter runs
-- this again). Producers cannot take ids from the substrate while routing
-- is canonical, and entering holds the routing lock that holds them back,
-- so no id is given out between the read and the move.
CREATE OR REPLACE FUNCTION qel.storage_job_ids_after_canonical(p_schema TEXT)
RETURNS VOID
LANGUAGE plpgsql
SET search_path = pg_catalog, qel
AS $$
DECLARE
    v_seq   TEXT := format('%I.job_id_seq', p_schema);
    v_floor BIGINT;
    v_next  BIGINT;
BEGIN
    IF to_regclass(v_seq) IS NULL THEN
        RETURN;
    END IF;
    SELECT GREATEST(
               (SELECT CASE WHEN seq.is_called THEN seq.last_value ELSE seq.last_value - 1 END
                  FROM qel.jobs_id_seq AS seq),
               (SELECT max(id) FROM qel.jobs_hot),
               (SELECT max(id) FROM qel.scheduled_jobs),
               0)
      INTO v_floor;
    EXECUTE format('SELECT CASE WHEN is_called THEN last_value + 1 ELSE last_value END FROM %s', v_seq)
       INTO v_next;
    IF v_next <= v_floor THEN
        PERFORM setval(v_seq::regclass, v_floor, true);
    END IF;
END
$$;

CREATE OR REPLACE FUNCTION qel.storage_prepare(p_engine TEXT, p_details JSONB DEFAULT '{}')
RETURNS TABLE (
    current_engine   TEXT,
    active_engine    TEXT,
    prepared_engine  TEXT,
    state            TEXT,
    transition_epoch BIGINT,
    details          JSONB,
    entered_at       TIMESTAMPTZ,
    updated_at       TIMESTAMPTZ,
    finalized_at     TIMESTAMPTZ)
LANGUAGE plpgsql
SET search_path = pg_catalog, qel
AS $$
DECLARE
    v_target  TEXT := NULLIF(btrim(p_engine), '');
    v_details JSONB := COALESCE(p_details, '{}'::jsonb);
    v_current TEXT;
BEGIN
    IF v_target IS NULL THEN
        RAISE EXCEPTION 'storage engine must not be blank' USING ERRCODE = '22023';
    END IF;

    SELECT s.current_engine INTO v_current
    FROM qel.storage_transition_state AS s
    WHERE s.singleton
    FOR UPDATE;

    IF v_current = v_target THEN
        RAISE EXCEPTION 'storage engine "%" is already active', v_target
            USING ERRCODE = '22023';
    END IF;

    -- Repeating the same prepare is a no-op for the epoch and entered_at, so
    -- an operator may safely re-run it.
    UPDATE qel.storage_transition_state AS s
    SET prepared_engine  = v_target,
        state            = 'prepared',
        details          = v_details,
        transition_epoch = CASE WHEN s.state = 'prepared'
                                 AND s.prepared_engine = v_target
                                 AND s.details = v_details
                                THEN s.transition_epoch
                                ELSE s.transition_epoch + 1 END,
        entered_at       = CASE WHEN s.state = 'prepared'
                                 AND s.prepared_engine = v_target
                                 AND s.details = v_details
                                THEN s.entered_at
                                ELSE now() END,
        updated_at       = now(),
        finalized_at     = NULL
    WHERE s.singleton
      AND s.state IN ('canonical', 'prepared');

    IF NOT FOUND THEN
        RAISE EXCEPTION 'storage prepare is only allowed from canonical or prepared state'
            USING ERRCODE = '55000';
    END IF;

    IF v_target = 'queue_storage' THEN
        PERFORM qel.storage_job_ids_after_canonical(COALESCE(NULLIF(v_details ->> 'schema', ''), 'qel'));
    END IF;

    RETURN QUERY SELECT * FROM qel.storage_status();
END
$$;

CREATE OR REPLACE FUNCTION qel.storage_enter_mixed_transition()
RETURNS TABLE (
    current_engine   TEXT,
    active_engine    TEXT,
    prepared_engine  TEXT,
    state            TEXT,
    transition_epoch BIGINT,
    details          JSONB,
    entered_at       TIMESTAMPTZ,
    updated_at       TIMESTAMPTZ,
    finalized_at     TIMESTAMPTZ)
LANGUAGE plpgsql
SET search_path = pg_catalog, qel, public
AS $$
DECLARE
    v_prepared TEXT;
    v_state    TEXT;
    v_details  JSONB;
    v_schema   TEXT;
    v_count    BIGINT;
BEGIN
    PERFORM qel.storage_step_locks(TRUE);
    SELECT s.prepared_engine, s.state, s.details
    INTO v_prepared, v_state, v_details
    FROM qel.storage_transition_state AS s
    WHERE s.singleton
    FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'storage transition state row is missing' USING ERRCODE = '55000';
    END IF;
    IF v_state <> 'prepared' THEN
        RAISE EXCEPTION 'storage enter-mixed-transition is only allowed from prepared state'
            USING ERRCODE = '55000';
    END IF;
    IF v_prepared IS DISTINCT FROM 'queue_storage' THEN
        RAISE EXCEPTION 'prepared engine "%" is not supported by this release', v_prepared
            USING ERRCODE = '22023';
    END IF;

    v_schema := COALESCE(NULLIF(v_details ->> 'schema', ''), 'qel');
    IF to_regclass(format('%I.%I', v_schema, 'queue_ring_state')) IS NULL
       OR to_regclass(format('%I.%I', v_schema, 'ready_entries')) IS NULL
       OR to_regclass(format('%I.%I', v_schema, 'leases')) IS NULL THEN
        RAISE EXCEPTION 'queue storage schema "%" is not prepared', v_schema
            USING ERRCODE = '55000';
    END IF;

    SELECT count(*) INTO v_count
    FROM qel.runtime_instances AS runtime
    WHERE runtime.storage_capability = 'canonical'
      AND runtime.last_seen_at >= now() - make_interval(secs => LEAST(GREATEST(
              (GREATEST(runtime.snapshot_interval_ms, 1000) / 1000) * 3, 30), 2147483647)::double precision);
    IF v_count > 0 THEN
        RAISE EXCEPTION 'cannot enter mixed transition while % canonical-only runtime(s) are still live', v_count
            USING ERRCODE = '55000';
    END IF;

    SELECT count(*) INTO v_count
    FROM qel.runtime_instances AS runtime
    WHERE runtime.transition_role = 'queue_storage_target'
      AND runtime.storage_capability = 'queue_storage'
      AND runtime.last_seen_at >= now() - make_interval(secs => LEAST(GREATEST(
              (GREATEST(runtime.snapshot_interval_ms, 1000) / 1000) * 3, 30), 2147483647)::double precision);
    IF v_count = 0 THEN
        RAISE EXCEPTION 'cannot enter mixed transition without a live runtime running with transition_role=queue_storage_target; auto-role runtimes downgrade to drain-only after routing flips'
            USING ERRCODE = '55000';
    END IF;

    -- Under the routing lock: no canonical insert can come in between.
    PERFORM qel.storage_job_ids_after_canonical(v_schema);

    INSERT INTO qel.runtime_storage_backends (backend, schema_name, updated_at)
    VALUES ('queue_storage', v_schema, now())
    ON CONFLICT (backend) DO UPDATE
        SET schema_name = EXCLUDED.schema_name,
            updated_at  = EXCLUDED.updated_at;

    UPDATE qel.storage_transition_state AS s
    SET state            = 'mixed_transition',
        transition_epoch = s.transition_epoch + 1,
        entered_at       = now(),
        updated_at       = now(),
        finalized_at     = NULL
    WHERE s.singleton
      AND s.state = 'prepared';

    -- From now on qel.jobs shows the substrate; it reads it directly.
    PERFORM qel.rebuild_jobs_view();

    RETURN QUERY SELECT * FROM qel.storage_status();
END
$$;

CREATE OR REPLACE FUNCTION qel.storage_finalize()
RETURNS TABLE (
    current_engine   TEXT,
    active_engine    TEXT,
    prepared_engine  TEXT,
    state            TEXT,
    transition_epoch BIGINT,
    details          JSONB,
    entered_at       TIMESTAMPTZ,
    updated_at       TIMESTAMPTZ,
    finalized_at     TIMESTAMPTZ)
LANGUAGE plpgsql
SET search_path = pg_catalog, qel, public
AS $$
DECLARE
    v_prepared TEXT;
    v_state    TEXT;
    v_count    BIGINT;
BEGIN
    PERFORM qel.storage_step_locks(FALSE);
    SELECT s.prepared_engine, s.state INTO v_prepared, v_state
    FROM qel.storage_transition_state AS s
    WHERE s.singleton
    FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'storage transition state row is missing' USING ERRCODE = '55000';
    END IF;
    IF v_state <> 'mixed_transition' THEN
        RAISE EXCEPTION 'storage finalize is only allowed from mixed_transition state'
            USING ERRCODE = '55000';
    END IF;
    IF v_prepared IS DISTINCT FROM 'queue_storage' THEN
        RAISE EXCEPTION 'prepared engine "%" is not supported by this release', v_prepared
            USING ERRCODE = '22023';
    END IF;

    v_count := qel.canonical_live_backlog();
    IF v_count > 0 THEN
        RAISE EXCEPTION 'cannot finalize while canonical live backlog is %', v_count
            USING ERRCODE = '55000';
    END IF;

    -- Runtimes that only drain canonical work do not hold the finalize back.
    SELECT count(*) INTO v_count
    FROM qel.runtime_instances AS runtime
    WHERE runtime.storage_capability = 'canonical'
      AND runtime.last_seen_at >= now() - make_interval(secs => LEAST(GREATEST(
              (GREATEST(runtime.snapshot_interval_ms, 1000) / 1000) * 3, 30), 2147483647)::double precision);
    IF v_count > 0 THEN
        RAISE EXCEPTION 'cannot finalize while % canonical-only runtime(s) are still live', v_count
            USING ERRCODE = '55000';
    END IF;

    UPDATE qel.storage_transition_state AS s
    SET current_engine   = s.prepared_engine,
        prepared_engine  = NULL,
        state            = 'active',
        transition_epoch = s.transition_epoch + 1,
        entered_at       = now(),
        updated_at       = now(),
        finalized_at     = now()
    WHERE s.singleton
      AND s.state = 'mixed_transition';

    RETURN QUERY SELECT * FROM qel.storage_status();
END
$$;

CREATE OR REPLACE FUNCTION qel.storage_abort()
RETURNS TABLE (
    current_engine   TEXT,
    active_engine    TEXT,
    prepared_engine  TEXT,
    state            TEXT,
    transition_epoch BIGINT,
    details          JSONB,
    entered_at       TIMESTAMPTZ,
    updated_at       TIMESTAMPTZ,
    finalized_at     TIMESTAMPTZ)
LANGUAGE plpgsql
SET search_path = pg_catalog, qel, public
AS $$
DECLARE
    v_state  TEXT;
    v_schema TEXT;
    v_count  BIGINT;
    v_sql    TEXT;
    v_table  TEXT;
BEGIN
    PERFORM qel.storage_step_locks(TRUE);
    SELECT s.state, COALESCE(NULLIF(s.details ->> 'schema', ''), 'qel')
    INTO v_state, v_schema
    FROM qel.storage_transition_state AS s
    WHERE s.singleton
    FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'storage transition state row is missing' USING ERRCODE = '55000';
    END IF;

    IF v_state = 'mixed_transition' THEN
        SELECT count(*) INTO v_count
        FROM qel.runtime_instances AS runtime
        WHERE runtime.storage_capability = 'queue_storage'
          AND runtime.last_seen_at >= now() - make_interval(secs => LEAST(GREATEST(
                  (GREATEST(runtime.snapshot_interval_ms, 1000) / 1000) * 3, 30), 2147483647)::double precision);
        IF v_count > 0 THEN
            RAISE EXCEPTION 'cannot abort mixed transition while % queue-storage runtime(s) are still live', v_count
                USING ERRCODE = '55000';
        END IF;

        -- Going back is only safe while queue storage holds nothing. Tables
        -- that an older substrate does not have yet cannot hold rows either.
        v_count := 0;
        IF to_regclass(format('%I.%I', v_schema, 'ready_entries')) IS NOT NULL THEN
            v_sql := NULL;
            FOREACH v_table IN ARRAY ARRAY[
                'ready_entries', 'ready_claim_attempt_batches', 'ready_tombstones',
                'ready_segments', 'deferred_jobs', 'leases', 'lease_claims',
                'lease_claim_closures', 'lease_claim_closure_batches', 'attempt_state',
                'done_entries', 'receipt_completion_batches',
                'receipt_completion_tombstones', 'dlq_entries']
            LOOP
                IF to_regclass(format('%I.%I', v_schema, v_table)) IS NOT NULL THEN
                    v_sql := concat_ws(' + ', v_sql,
                        format('(SELECT count(*) FROM %I.%I)', v_schema, v_table));
                END IF;
            END LOOP;
            EXECUTE 'SELECT ' || v_sql INTO v_count;
        END IF;
        IF v_count > 0 THEN
            RAISE EXCEPTION 'cannot abort mixed transition while queue storage contains % row(s)', v_count
                USING ERRCODE = '55000';
        END IF;
    END IF;

    -- There is no way back from active: abort then only reports the state.
    IF v_state <> 'active' THEN
        DELETE FROM qel.runtime_storage_backends WHERE backend = 'queue_storage';
    END IF;

    UPDATE qel.storage_transition_state AS s
    SET prepared_engine  = NULL,
        state            = 'canonical',
        details          = '{}',
        updated_at       = now(),
        finalized_at     = NULL,
        transition_epoch = CASE WHEN s.state IN ('prepared', 'mixed_transition')
                                THEN s.transition_epoch + 1
                                ELSE s.transition_epoch END,
        entered_at       = CASE WHEN s.state = 'canonical'
                                THEN s.entered_at
                                ELSE now() END
    WHERE s.singleton
      AND s.state IN ('canonical', 'prepared', 'mixed_transition');

    -- qel.jobs shows the canonical tables again and reads no substrate.
    PERFORM qel.rebuild_jobs_view();

    RETURN QUERY SELECT * FROM qel.storage_status();
END
$$;

-- Called by worker runtimes on a fresh installation, so that no operator has
-- to walk through the staged commands. Every role may call it; it runs with
-- the caller's rights, and it only accepts the name of an installed
-- substrate, so it cannot point routing at an arbitrary schema.
CREATE OR REPLACE FUNCTION qel.storage_auto_finalize_if_fresh(p_schema TEXT)
RETURNS BOOLEAN
LANGUAGE plpgsql
SECURITY INVOKER
SET search_path = pg_catalog, qel
AS $$
DECLARE
    v_schema   TEXT := COALESCE(NULLIF(btrim(p_schema), ''), 'qel');
    v_state    TEXT;
    v_prepared TEXT;
BEGIN
    IF v_schema !~ '^[a-z_][a-z0-9_]*$'
       OR to_regprocedure(format(
              '%I.claim_ready_runtime(text, bigint, double precision, double precision)',
              v_schema)) IS NULL THEN
        RAISE EXCEPTION 'queue storage schema "%" is not an installed substrate', v_schema
            USING ERRCODE = '22023';
    END IF;

    SELECT s.state, s.prepared_engine INTO v_state, v_prepared
    FROM qel.storage_transition_state AS s
    WHERE s.singleton
    FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'storage transition state row is missing' USING ERRCODE = '55000';
    END IF;

    -- Terminal jobs count too: any job at all means the installation is in use.
    IF v_state <> 'canonical'
       OR v_prepared IS NOT NULL
       OR EXISTS (SELECT 1 FROM qel.jobs)
       OR EXISTS (SELECT 1 FROM qel.runtime_instances AS runtime
                  WHERE runtime.last_seen_at >= now() - interval '90 seconds') THEN
        RETURN FALSE;
    END IF;

    UPDATE qel.storage_transition_state AS s
    SET state            = 'active',
        current_engine   = 'queue_storage',
        prepared_engine  = NULL,
        details          = jsonb_build_object('schema', v_schema, 'auto_finalized', true),
        transition_epoch = s.transition_epoch + 1,
        entered_at       = now(),
        updated_at       = now(),
        finalized_at     = now()
    WHERE s.singleton
      AND s.state = 'canonical';

    INSERT INTO qel.runtime_storage_backends (backend, schema_name, updated_at)
    VALUES ('queue_storage', v_schema, now())
    ON CONFLICT (backend) DO UPDATE
        SET schema_name = EXCLUDED.schema_name,
            updated_at  = EXCLUDED.updated_at;

    PERFORM qel.rebuild_jobs_view();

    RETURN TRUE;
END
$$;

GRANT EXECUTE ON FUNCTION qel.storage_auto_finalize_if_fresh(TEXT) TO PUBLIC;

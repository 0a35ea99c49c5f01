-- Statement triggers that mark touched queues and kinds as dirty. Keys are
-- marked in ascending order, once per statement, so that concurrent
-- statements touching overlapping keys cannot deadlock on the dirty tables:
-- a mark waits for another transaction's uncommitted mark of the same key,
-- and two statements that wait in the same order never wait for each other.
--
-- A key that is already marked is not written again (ON CONFLICT DO NOTHING
-- locks nothing), so a recompute could consume the mark and count without
-- this transaction's uncommitted rows. Each writer therefore holds a shared
-- advisory lock per key it marks until it commits, taken before the mark;
-- the recompute skips keys whose lock it cannot take exclusively. Shared
-- locks do not conflict, so writers never wait for each other here.
--
-- A statement on the view qel.jobs writes the base tables one row at a time,
-- each row a statement of its own. Inside such a statement the keys are only
-- collected (qel.note_job_keys), and the view's own statement trigger marks
-- them when the outer statement ends: once, sorted, as for any other
-- statement.

CREATE OR REPLACE FUNCTION qel.mark_dirty_keys(p_queues TEXT[], p_kinds TEXT[])
RETURNS VOID
LANGUAGE plpgsql
AS $$
BEGIN
    IF cardinality(p_queues) > 0 THEN
        PERFORM pg_advisory_xact_lock_shared(hashtextextended('qel.admin_dirty_queue:' || k.queue, 0))
        FROM (SELECT DISTINCT queue FROM unnest(p_queues) AS q (queue)
              WHERE queue IS NOT NULL ORDER BY queue) AS k;
    END IF;
    IF cardinality(p_kinds) > 0 THEN
        PERFORM pg_advisory_xact_lock_shared(hashtextextended('qel.admin_dirty_kind:' || k.kind, 0))
        FROM (SELECT DISTINCT kind FROM unnest(p_kinds) AS q (kind)
              WHERE kind IS NOT NULL ORDER BY kind) AS k;
    END IF;
    IF cardinality(p_queues) > 0 THEN
        INSERT INTO qel.admin_dirty_queues (queue)
        SELECT DISTINCT queue FROM unnest(p_queues) AS q (queue)
        WHERE queue IS NOT NULL ORDER BY queue
        ON CONFLICT (queue) DO NOTHING;
    END IF;
    IF cardinality(p_kinds) > 0 THEN
        INSERT INTO qel.admin_dirty_kinds (kind)
        SELECT DISTINCT kind FROM unnest(p_kinds) AS q (kind)
        WHERE kind IS NOT NULL ORDER BY kind
        ON CONFLICT (kind) DO NOTHING;
    END IF;
END
$$;

-- Adds keys to a list kept for the rest of the outer statement on qel.jobs.
-- The list lives in a transaction-local setting: an aborted statement or
-- savepoint takes its additions back with it.
CREATE OR REPLACE FUNCTION qel.collect_job_keys(p_setting TEXT, p_keys TEXT[])
RETURNS VOID
LANGUAGE plpgsql
AS $$
DECLARE
    kept TEXT[] := COALESCE(NULLIF(current_setting(p_setting, true), ''), '{}')::text[];
BEGIN
    IF p_keys IS NULL OR p_keys <@ kept THEN
        RETURN;
    END IF;
    PERFORM set_config(p_setting,
                       (SELECT array_agg(DISTINCT k) FROM unnest(kept || p_keys) AS k
                        WHERE k IS NOT NULL)::text,
                       true);
END
$$;

-- Marks the keys now, or collects them while an outer statement on qel.jobs
-- is running (see qel.begin_jobs_statement).
CREATE OR REPLACE FUNCTION qel.note_job_keys(p_queues TEXT[], p_kinds TEXT[])
RETURNS VOID
LANGUAGE plpgsql
AS $$
BEGIN
    IF COALESCE(current_setting('qel.jobs_statement_depth', true), '') = '' THEN
        PERFORM qel.mark_dirty_keys(p_queues, p_kinds);
        RETURN;
    END IF;
    PERFORM qel.collect_job_keys('qel.jobs_statement_queues', p_queues);
    PERFORM qel.collect_job_keys('qel.jobs_statement_kinds', p_kinds);
END
$$;

CREATE OR REPLACE FUNCTION qel.mark_dirty_keys_insert()
RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    queues TEXT[];
    kinds  TEXT[];
BEGIN
    SELECT array_agg(DISTINCT queue), array_agg(DISTINCT kind) INTO queues, kinds FROM new_rows;
    PERFORM qel.note_job_keys(queues, kinds);
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION qel.mark_dirty_keys_delete()
RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    queues TEXT[];
    kinds  TEXT[];
BEGIN
    SELECT array_agg(DISTINCT queue), array_agg(DISTINCT kind) INTO queues, kinds FROM old_rows;
    PERFORM qel.note_job_keys(queues, kinds);
    RETURN NULL;
END
$$;

-- Only changes of queue, kind or state matter to the caches: a heartbeat or
-- progress write marks nothing.
CREATE OR REPLACE FUNCTION qel.mark_dirty_keys_update()
RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    queues TEXT[];
    kinds  TEXT[];
BEGIN
    SELECT array_agg(DISTINCT k.queue) INTO queues
    FROM old_rows AS o
    JOIN new_rows AS n ON n.id = o.id
    CROSS JOIN LATERAL (VALUES (o.queue), (n.queue)) AS k (queue)
    WHERE o.queue IS DISTINCT FROM n.queue OR o.state IS DISTINCT FROM n.state;
    SELECT array_agg(DISTINCT k.kind) INTO kinds
    FROM old_rows AS o
    JOIN new_rows AS n ON n.id = o.id
    CROSS JOIN LATERAL (VALUES (o.kind), (n.kind)) AS k (kind)
    WHERE o.kind IS DISTINCT FROM n.kind;
    IF queues IS NOT NULL OR kinds IS NOT NULL THEN
        PERFORM qel.note_job_keys(queues, kinds);
    END IF;
    RETURN NULL;
END
$$;

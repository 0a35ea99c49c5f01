-- Statement triggers that mark touched queues and kinds as dirty. Keys are
-- inserted in ascending order so that concurrent statements touching
-- overlapping keys cannot deadlock on the dirty tables.
--
-- A key that is already marked is not written again (ON CONFLICT DO NOTHING
-- locks nothing), so a recompute could consume the mark and count without
-- this transaction's uncommitted rows. Each writer therefore holds a shared
-- advisory lock per key it marks until it commits, taken before the mark;
-- the recompute skips keys whose lock it cannot take exclusively. Shared
-- locks do not conflict, so writers never wait for each other here.

CREATE OR REPLACE FUNCTION qel.mark_dirty_keys_insert()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM pg_advisory_xact_lock_shared(hashtextextended('qel.admin_dirty_queue:' || k.queue, 0))
    FROM (SELECT DISTINCT queue FROM new_rows ORDER BY queue) AS k;
    PERFORM pg_advisory_xact_lock_shared(hashtextextended('qel.admin_dirty_kind:' || k.kind, 0))
    FROM (SELECT DISTINCT kind FROM new_rows ORDER BY kind) AS k;
    INSERT INTO qel.admin_dirty_queues (queue)
    SELECT DISTINCT queue FROM new_rows ORDER BY queue
    ON CONFLICT (queue) DO NOTHING;
    INSERT INTO qel.admin_dirty_kinds (kind)
    SELECT DISTINCT kind FROM new_rows ORDER BY kind
    ON CONFLICT (kind) DO NOTHING;
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION qel.mark_dirty_keys_delete()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM pg_advisory_xact_lock_shared(hashtextextended('qel.admin_dirty_queue:' || k.queue, 0))
    FROM (SELECT DISTINCT queue FROM old_rows ORDER BY queue) AS k;
    PERFORM pg_advisory_xact_lock_shared(hashtextextended('qel.admin_dirty_kind:' || k.kind, 0))
    FROM (SELECT DISTINCT kind FROM old_rows ORDER BY kind) AS k;
    INSERT INTO qel.admin_dirty_queues (queue)
    SELECT DISTINCT queue FROM old_rows ORDER BY queue
    ON CONFLICT (queue) DO NOTHING;
    INSERT INTO qel.admin_dirty_kinds (kind)
    SELECT DISTINCT kind FROM old_rows ORDER BY kind
    ON CONFLICT (kind) DO NOTHING;
    RETURN NULL;
END
$$;

-- Only changes of queue, kind or state matter to the caches: a heartbeat or
-- progress write marks nothing.
CREATE OR REPLACE FUNCTION qel.mark_dirty_keys_update()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM pg_advisory_xact_lock_shared(hashtextextended('qel.admin_dirty_queue:' || d.queue, 0))
    FROM (SELECT DISTINCT k.queue
          FROM old_rows AS o
          JOIN new_rows AS n ON n.id = o.id
          CROSS JOIN LATERAL (VALUES (o.queue), (n.queue)) AS k (queue)
          WHERE o.queue IS DISTINCT FROM n.queue OR o.state IS DISTINCT FROM n.state
          ORDER BY k.queue) AS d;
    PERFORM pg_advisory_xact_lock_shared(hashtextextended('qel.admin_dirty_kind:' || d.kind, 0))
    FROM (SELECT DISTINCT k.kind
          FROM old_rows AS o
          JOIN new_rows AS n ON n.id = o.id
          CROSS JOIN LATERAL (VALUES (o.kind), (n.kind)) AS k (kind)
          WHERE o.kind IS DISTINCT FROM n.kind
          ORDER BY k.kind) AS d;
    INSERT INTO qel.admin_dirty_queues (queue)
    SELECT DISTINCT k.queue
    FROM old_rows AS o
    JOIN new_rows AS n ON n.id = o.id
    CROSS JOIN LATERAL (VALUES (o.queue), (n.queue)) AS k (queue)
    WHERE o.queue IS DISTINCT FROM n.queue OR o.state IS DISTINCT FROM n.state
    ORDER BY k.queue
    ON CONFLICT (queue) DO NOTHING;

    INSERT INTO qel.admin_dirty_kinds (kind)
    SELECT DISTINCT k.kind
    FROM old_rows AS o
    JOIN new_rows AS n ON n.id = o.id
    CROSS JOIN LATERAL (VALUES (o.kind), (n.kind)) AS k (kind)
    WHERE o.kind IS DISTINCT FROM n.kind
    ORDER BY k.kind
    ON CONFLICT (kind) DO NOTHING;
    RETURN NULL;
END
$$;

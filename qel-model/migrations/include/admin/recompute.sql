-- The two writers of the caches. Both take the cache lock first, so they
-- serialize with each other and their upserts cannot deadlock.

-- Targeted recompute of the oldest dirty keys, at most p_batch_size queues
-- and p_batch_size kinds per call; returns the number of keys processed.
-- Dirty rows still held by another transaction are skipped, not waited for.
CREATE OR REPLACE FUNCTION qel.recompute_dirty_admin_metadata(p_batch_size INT DEFAULT 100)
RETURNS INT
LANGUAGE plpgsql
AS $$
DECLARE
    v_processed INT := 0;
    v_key       TEXT;
    c           RECORD;
    v_total     BIGINT;
BEGIN
    PERFORM pg_advisory_xact_lock(1098018130);

    FOR v_key IN
        -- A key whose writers have not committed yet (they hold its shared
        -- lock) is left for a later pass, as is a row another pass holds.
        DELETE FROM qel.admin_dirty_queues
        WHERE queue IN (SELECT b.queue
                        FROM (SELECT d.queue FROM qel.admin_dirty_queues AS d
                              ORDER BY d.touched_at
                              LIMIT p_batch_size
                              FOR UPDATE SKIP LOCKED) AS b
                        WHERE pg_try_advisory_xact_lock(hashtextextended('qel.admin_dirty_queue:' || b.queue, 0)))
        RETURNING queue
    LOOP
        SELECT count(*) FILTER (WHERE state = 'scheduled')        AS scheduled,
               count(*) FILTER (WHERE state = 'available')        AS available,
               count(*) FILTER (WHERE state = 'running')          AS running,
               count(*) FILTER (WHERE state = 'completed')        AS completed,
               count(*) FILTER (WHERE state = 'retryable')        AS retryable,
               count(*) FILTER (WHERE state = 'failed')           AS failed,
               count(*) FILTER (WHERE state = 'cancelled')        AS cancelled,
               count(*) FILTER (WHERE state = 'waiting_external') AS waiting_external,
               count(*)                                           AS total
        INTO c
        FROM (SELECT state FROM qel.jobs_hot WHERE queue = v_key
              UNION ALL
              SELECT state FROM qel.scheduled_jobs WHERE queue = v_key) AS j;

        IF c.total > 0 THEN
            INSERT INTO qel.queue_state_counts (
                queue, scheduled, available, running, completed,
                retryable, failed, cancelled, waiting_external)
            VALUES (v_key, c.scheduled, c.available, c.running, c.completed,
                    c.retryable, c.failed, c.cancelled, c.waiting_external)
            ON CONFLICT (queue) DO UPDATE SET
                scheduled        = EXCLUDED.scheduled,
                available        = EXCLUDED.available,
                running          = EXCLUDED.running,
                completed        = EXCLUDED.completed,
                retryable        = EXCLUDED.retryable,
                failed           = EXCLUDED.failed,
                cancelled        = EXCLUDED.cancelled,
                waiting_external = EXCLUDED.waiting_external;
            INSERT INTO qel.job_queue_catalog (queue, ref_count)
            VALUES (v_key, c.total)
            ON CONFLICT (queue) DO UPDATE SET ref_count = EXCLUDED.ref_count;
        ELSE
            DELETE FROM qel.queue_state_counts WHERE queue = v_key;
            DELETE FROM qel.job_queue_catalog WHERE queue = v_key;
        END IF;
        v_processed := v_processed + 1;
    END LOOP;

    FOR v_key IN
        DELETE FROM qel.admin_dirty_kinds
        WHERE kind IN (SELECT b.kind
                       FROM (SELECT d.kind FROM qel.admin_dirty_kinds AS d
                             ORDER BY d.touched_at
                             LIMIT p_batch_size
                             FOR UPDATE SKIP LOCKED) AS b
                       WHERE pg_try_advisory_xact_lock(hashtextextended('qel.admin_dirty_kind:' || b.kind, 0)))
        RETURNING kind
    LOOP
        SELECT (SELECT count(*) FROM qel.jobs_hot WHERE kind = v_key)
             + (SELECT count(*) FROM qel.scheduled_jobs WHERE kind = v_key)
        INTO v_total;

        IF v_total > 0 THEN
            INSERT INTO qel.job_kind_catalog (kind, ref_count)
            VALUES (v_key, v_total)
            ON CONFLICT (kind) DO UPDATE SET ref_count = EXCLUDED.ref_count;
        ELSE
            DELETE FROM qel.job_kind_catalog WHERE kind = v_key;
        END IF;
        v_processed := v_processed + 1;
    END LOOP;

    RETURN v_processed;
END
$$;

-- Full reconciliation of the caches with the job tables; supersedes every
-- pending recompute. A queue or kind without any job keeps no row, whatever
-- counts it had before.
CREATE OR REPLACE FUNCTION qel.refresh_admin_metadata()
RETURNS VOID
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM pg_advisory_xact_lock(1098018130);

    -- Truncating first waits out the job writers that still hold dirty
    -- marks, so the counts below see their rows.
    TRUNCATE qel.admin_dirty_queues, qel.admin_dirty_kinds;

    INSERT INTO qel.queue_state_counts (
        queue, scheduled, available, running, completed,
        retryable, failed, cancelled, waiting_external)
    SELECT queue,
           count(*) FILTER (WHERE state = 'scheduled'),
           count(*) FILTER (WHERE state = 'available'),
           count(*) FILTER (WHERE state = 'running'),
           count(*) FILTER (WHERE state = 'completed'),
           count(*) FILTER (WHERE state = 'retryable'),
           count(*) FILTER (WHERE state = 'failed'),
           count(*) FILTER (WHERE state = 'cancelled'),
           count(*) FILTER (WHERE state = 'waiting_external')
    FROM (SELECT queue, state FROM qel.jobs_hot
          UNION ALL
          SELECT queue, state FROM qel.scheduled_jobs) AS j
    GROUP BY queue
    ORDER BY queue
    ON CONFLICT (queue) DO UPDATE SET
        scheduled        = EXCLUDED.scheduled,
        available        = EXCLUDED.available,
        running          = EXCLUDED.running,
        completed        = EXCLUDED.completed,
        retryable        = EXCLUDED.retryable,
        failed           = EXCLUDED.failed,
        cancelled        = EXCLUDED.cancelled,
        waiting_external = EXCLUDED.waiting_external;

    DELETE FROM qel.queue_state_counts AS c
    WHERE NOT EXISTS (SELECT 1 FROM qel.jobs_hot AS h WHERE h.queue = c.queue)
      AND NOT EXISTS (SELECT 1 FROM qel.scheduled_jobs AS s WHERE s.queue = c.queue);

    INSERT INTO qel.job_kind_catalog (kind, ref_count)
    SELECT kind, count(*)
    FROM (SELECT kind FROM qel.jobs_hot
          UNION ALL
          SELECT kind FROM qel.scheduled_jobs) AS j
    GROUP BY kind
    ORDER BY kind
    ON CONFLICT (kind) DO UPDATE SET ref_count = EXCLUDED.ref_count;

    DELETE FROM qel.job_kind_catalog AS c
    WHERE c.ref_count <= 0
       OR (NOT EXISTS (SELECT 1 FROM qel.jobs_hot AS h WHERE h.kind = c.kind)
           AND NOT EXISTS (SELECT 1 FROM qel.scheduled_jobs AS s WHERE s.kind = c.kind));

    INSERT INTO qel.job_queue_catalog (queue, ref_count)
    SELECT queue, count(*)
    FROM (SELECT queue FROM qel.jobs_hot
          UNION ALL
          SELECT queue FROM qel.scheduled_jobs) AS j
    GROUP BY queue
    ORDER BY queue
    ON CONFLICT (queue) DO UPDATE SET ref_count = EXCLUDED.ref_count;

    DELETE FROM qel.job_queue_catalog AS c
    WHERE c.ref_count <= 0
       OR (NOT EXISTS (SELECT 1 FROM qel.jobs_hot AS h WHERE h.queue = c.queue)
           AND NOT EXISTS (SELECT 1 FROM qel.scheduled_jobs AS s WHERE s.queue = c.queue));

    TRUNCATE qel.admin_dirty_queues, qel.admin_dirty_kinds;
END
$$;

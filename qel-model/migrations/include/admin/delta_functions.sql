-- The first generation of cache writers: per-row deltas applied straight to
-- the cache rows. No trigger uses them once the dirty-key triggers are in
-- place, but they stay defined for clients that call them.

CREATE OR REPLACE FUNCTION qel.apply_queue_state_delta(p_queue TEXT, p_state qel.job_state, p_delta BIGINT)
RETURNS VOID
LANGUAGE plpgsql
AS $$
BEGIN
    IF p_queue IS NULL OR p_delta IS NULL OR p_delta = 0 THEN
        RETURN;
    END IF;

    INSERT INTO qel.queue_state_counts (queue) VALUES (p_queue)
    ON CONFLICT (queue) DO NOTHING;

    UPDATE qel.queue_state_counts SET
        scheduled        = CASE WHEN p_state = 'scheduled'        THEN GREATEST(scheduled + p_delta, 0)        ELSE scheduled END,
        available        = CASE WHEN p_state = 'available'        THEN GREATEST(available + p_delta, 0)        ELSE available END,
        running          = CASE WHEN p_state = 'running'          THEN GREATEST(running + p_delta, 0)          ELSE running END,
        completed        = CASE WHEN p_state = 'completed'        THEN GREATEST(completed + p_delta, 0)        ELSE completed END,
        retryable        = CASE WHEN p_state = 'retryable'        THEN GREATEST(retryable + p_delta, 0)        ELSE retryable END,
        failed           = CASE WHEN p_state = 'failed'           THEN GREATEST(failed + p_delta, 0)           ELSE failed END,
        cancelled        = CASE WHEN p_state = 'cancelled'        THEN GREATEST(cancelled + p_delta, 0)        ELSE cancelled END,
        waiting_external = CASE WHEN p_state = 'waiting_external' THEN GREATEST(waiting_external + p_delta, 0) ELSE waiting_external END
    WHERE queue = p_queue;

    DELETE FROM qel.queue_state_counts
    WHERE queue = p_queue
      AND scheduled = 0 AND available = 0 AND running = 0 AND completed = 0
      AND retryable = 0 AND failed = 0 AND cancelled = 0 AND waiting_external = 0;
END
$$;

CREATE OR REPLACE FUNCTION qel.apply_job_kind_delta(p_kind TEXT, p_delta BIGINT)
RETURNS VOID
LANGUAGE plpgsql
AS $$
BEGIN
    IF p_kind IS NULL OR p_delta IS NULL OR p_delta = 0 THEN
        RETURN;
    END IF;
    INSERT INTO qel.job_kind_catalog AS c (kind, ref_count)
    VALUES (p_kind, GREATEST(p_delta, 0))
    ON CONFLICT (kind) DO UPDATE SET ref_count = GREATEST(c.ref_count + p_delta, 0);
    DELETE FROM qel.job_kind_catalog WHERE kind = p_kind AND ref_count <= 0;
END
$$;

CREATE OR REPLACE FUNCTION qel.apply_job_queue_delta(p_queue TEXT, p_delta BIGINT)
RETURNS VOID
LANGUAGE plpgsql
AS $$
BEGIN
    IF p_queue IS NULL OR p_delta IS NULL OR p_delta = 0 THEN
        RETURN;
    END IF;
    INSERT INTO qel.job_queue_catalog AS c (queue, ref_count)
    VALUES (p_queue, GREATEST(p_delta, 0))
    ON CONFLICT (queue) DO UPDATE SET ref_count = GREATEST(c.ref_count + p_delta, 0);
    DELETE FROM qel.job_queue_catalog WHERE queue = p_queue AND ref_count <= 0;
END
$$;

CREATE OR REPLACE FUNCTION qel.sync_job_admin_metadata()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        PERFORM qel.apply_queue_state_delta(NEW.queue, NEW.state, 1);
        PERFORM qel.apply_job_kind_delta(NEW.kind, 1);
        PERFORM qel.apply_job_queue_delta(NEW.queue, 1);
        RETURN NEW;
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM qel.apply_queue_state_delta(OLD.queue, OLD.state, -1);
        PERFORM qel.apply_job_kind_delta(OLD.kind, -1);
        PERFORM qel.apply_job_queue_delta(OLD.queue, -1);
        RETURN OLD;
    END IF;

    IF OLD.queue IS DISTINCT FROM NEW.queue OR OLD.state IS DISTINCT FROM NEW.state THEN
        PERFORM qel.apply_queue_state_delta(OLD.queue, OLD.state, -1);
        PERFORM qel.apply_queue_state_delta(NEW.queue, NEW.state, 1);
    END IF;
    IF OLD.kind IS DISTINCT FROM NEW.kind THEN
        PERFORM qel.apply_job_kind_delta(OLD.kind, -1);
        PERFORM qel.apply_job_kind_delta(NEW.kind, 1);
    END IF;
    IF OLD.queue IS DISTINCT FROM NEW.queue THEN
        PERFORM qel.apply_job_queue_delta(OLD.queue, -1);
        PERFORM qel.apply_job_queue_delta(NEW.queue, 1);
    END IF;
    RETURN NEW;
END
$$;

-- Rebuilds the three caches from the job tables. Takes no cache lock; the
-- full refresh that the dirty-key design uses is qel.refresh_admin_metadata().
CREATE OR REPLACE FUNCTION qel.rebuild_admin_metadata()
RETURNS VOID
LANGUAGE plpgsql
AS $$
BEGIN
    TRUNCATE qel.queue_state_counts, qel.job_kind_catalog, qel.job_queue_catalog;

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
    GROUP BY queue;

    INSERT INTO qel.job_kind_catalog (kind, ref_count)
    SELECT kind, count(*)
    FROM (SELECT kind FROM qel.jobs_hot
          UNION ALL
          SELECT kind FROM qel.scheduled_jobs) AS j
    GROUP BY kind;

    INSERT INTO qel.job_queue_catalog (queue, ref_count)
    SELECT queue, count(*)
    FROM (SELECT queue FROM qel.jobs_hot
          UNION ALL
          SELECT queue FROM qel.scheduled_jobs) AS j
    GROUP BY queue;
END
$$;

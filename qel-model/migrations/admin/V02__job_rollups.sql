-- Per-minute rollups of the canonical jobs, so that the dashboard's polled
-- reads (jobs per creation minute and state, the queues of each kind) cost
-- the same however many jobs there are.
--
-- Writers never update a shared counter row: statement triggers append one
-- signed delta per (creation minute, queue, kind, state) a statement
-- touches, and a fold moves the deltas into the rollups under an advisory
-- lock. Readers add the deltas not folded yet, so an answer is exact as of
-- its snapshot; the fold only keeps the deltas few.

-- Signed changes not folded yet. Append-only for writers.
CREATE TABLE qel_admin.job_rollup_deltas (
    minute timestamptz NOT NULL,
    queue  text NOT NULL,
    kind   text NOT NULL,
    state  qel.job_state NOT NULL,
    -- the minute a completed job finished in; NULL in every other state
    finalized_minute timestamptz,
    delta  bigint NOT NULL
);

-- Jobs per creation minute (UTC), queue, kind and the state each is in
-- now. A row lives as long as a job it counts: a minute's rows go when its
-- last job is pruned.
CREATE TABLE qel_admin.job_rollups (
    minute timestamptz NOT NULL,
    queue  text NOT NULL,
    kind   text NOT NULL,
    state  qel.job_state NOT NULL,
    jobs   bigint NOT NULL,
    PRIMARY KEY (minute, queue, kind, state)
);
CREATE INDEX job_rollups_empty_idx ON qel_admin.job_rollups (minute) WHERE jobs = 0;

-- The same figures summed over queue and kind, read by the time series.
CREATE TABLE qel_admin.job_minute_counts (
    minute timestamptz NOT NULL,
    state  qel.job_state NOT NULL,
    jobs   bigint NOT NULL,
    PRIMARY KEY (minute, state)
);
CREATE INDEX job_minute_counts_empty_idx ON qel_admin.job_minute_counts (minute) WHERE jobs = 0;

-- ... and summed over minutes, read by the kind overview.
CREATE TABLE qel_admin.job_pair_counts (
    kind  text NOT NULL,
    queue text NOT NULL,
    state qel.job_state NOT NULL,
    jobs  bigint NOT NULL,
    PRIMARY KEY (kind, queue, state)
);
CREATE INDEX job_pair_counts_empty_idx ON qel_admin.job_pair_counts (kind) WHERE jobs = 0;

-- Completed jobs per minute they finished in (UTC), queue and kind: the
-- overviews' completions of the last hour.
CREATE TABLE qel_admin.job_completions (
    minute timestamptz NOT NULL,
    queue  text NOT NULL,
    kind   text NOT NULL,
    jobs   bigint NOT NULL,
    PRIMARY KEY (minute, queue, kind)
);
CREATE INDEX job_completions_empty_idx ON qel_admin.job_completions (minute) WHERE jobs = 0;

-- Moves every committed delta into the rollups; returns how many it moved,
-- or NULL when another fold holds the lock (it is not waited for). A fold
-- that dies halfway rolls back whole: its deltas stay for the next one.
CREATE FUNCTION qel_admin.fold_job_rollups()
RETURNS bigint
LANGUAGE plpgsql
AS $$
DECLARE
    v_moved bigint;
BEGIN
    IF NOT pg_try_advisory_xact_lock(hashtextextended('qel_admin.job_rollups', 0)) THEN
        RETURN NULL;
    END IF;
    WITH moved AS (
        DELETE FROM qel_admin.job_rollup_deltas RETURNING minute, queue, kind, state, finalized_minute, delta
    ), changes AS (
        SELECT minute, queue, kind, state, finalized_minute, sum(delta)::bigint AS delta
        FROM moved GROUP BY minute, queue, kind, state, finalized_minute HAVING sum(delta) <> 0
    ), rollups AS (
        INSERT INTO qel_admin.job_rollups AS r (minute, queue, kind, state, jobs)
        SELECT minute, queue, kind, state, sum(delta)::bigint FROM changes GROUP BY minute, queue, kind, state
        HAVING sum(delta) <> 0 ORDER BY minute, queue, kind, state
        ON CONFLICT (minute, queue, kind, state) DO UPDATE SET jobs = r.jobs + EXCLUDED.jobs
    ), minutes AS (
        INSERT INTO qel_admin.job_minute_counts AS m (minute, state, jobs)
        SELECT minute, state, sum(delta)::bigint FROM changes GROUP BY minute, state HAVING sum(delta) <> 0
        ORDER BY minute, state
        ON CONFLICT (minute, state) DO UPDATE SET jobs = m.jobs + EXCLUDED.jobs
    ), pairs AS (
        INSERT INTO qel_admin.job_pair_counts AS p (kind, queue, state, jobs)
        SELECT kind, queue, state, sum(delta)::bigint FROM changes GROUP BY kind, queue, state
        HAVING sum(delta) <> 0 ORDER BY kind, queue, state
        ON CONFLICT (kind, queue, state) DO UPDATE SET jobs = p.jobs + EXCLUDED.jobs
    ), completions AS (
        INSERT INTO qel_admin.job_completions AS c (minute, queue, kind, jobs)
        SELECT finalized_minute, queue, kind, sum(delta)::bigint FROM changes
        WHERE state = 'completed' AND finalized_minute IS NOT NULL GROUP BY finalized_minute, queue, kind
        HAVING sum(delta) <> 0 ORDER BY finalized_minute, queue, kind
        ON CONFLICT (minute, queue, kind) DO UPDATE SET jobs = c.jobs + EXCLUDED.jobs
    )
    -- Every data-modifying part runs to completion, read or not.
    SELECT count(*) FROM moved INTO v_moved;
    DELETE FROM qel_admin.job_rollups WHERE jobs = 0;
    DELETE FROM qel_admin.job_minute_counts WHERE jobs = 0;
    DELETE FROM qel_admin.job_pair_counts WHERE jobs = 0;
    DELETE FROM qel_admin.job_completions WHERE jobs = 0;
    RETURN v_moved;
END
$$;

-- Recounts the rollups from the canonical tables, which it holds still
-- meanwhile (writers wait, readers do not). For installation and for a
-- TRUNCATE of a job table, which no row trigger sees.
CREATE FUNCTION qel_admin.rebuild_job_rollups()
RETURNS void
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM pg_advisory_xact_lock(hashtextextended('qel_admin.job_rollups', 0));
    LOCK TABLE qel.jobs_hot, qel.scheduled_jobs IN SHARE MODE;
    TRUNCATE qel_admin.job_rollup_deltas, qel_admin.job_rollups, qel_admin.job_minute_counts,
             qel_admin.job_pair_counts, qel_admin.job_completions;
    INSERT INTO qel_admin.job_rollups (minute, queue, kind, state, jobs)
    SELECT date_trunc('minute', created_at, 'UTC'), queue, kind, state, count(*)
    FROM (SELECT created_at, queue, kind, state FROM qel.jobs_hot
          UNION ALL
          SELECT created_at, queue, kind, state FROM qel.scheduled_jobs) AS jobs
    GROUP BY 1, 2, 3, 4;
    INSERT INTO qel_admin.job_minute_counts (minute, state, jobs)
    SELECT minute, state, sum(jobs) FROM qel_admin.job_rollups GROUP BY minute, state;
    INSERT INTO qel_admin.job_pair_counts (kind, queue, state, jobs)
    SELECT kind, queue, state, sum(jobs) FROM qel_admin.job_rollups GROUP BY kind, queue, state;
    INSERT INTO qel_admin.job_completions (minute, queue, kind, jobs)
    SELECT date_trunc('minute', finalized_at, 'UTC'), queue, kind, count(*) FROM qel.jobs_hot
    WHERE state = 'completed' AND finalized_at IS NOT NULL GROUP BY 1, 2, 3;
END
$$;

CREATE FUNCTION qel_admin.completion_minute(p_state qel.job_state, p_finalized_at timestamptz)
RETURNS timestamptz
LANGUAGE sql STABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN p_state = 'completed' THEN date_trunc('minute', p_finalized_at, 'UTC') END $$;

-- The statement triggers: one grouped insert per statement, nothing when a
-- statement moved no job between keys (an update of other columns).
CREATE FUNCTION qel_admin.note_jobs_inserted()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO qel_admin.job_rollup_deltas (minute, queue, kind, state, finalized_minute, delta)
    SELECT date_trunc('minute', created_at, 'UTC'), queue, kind, state, qel_admin.completion_minute(state, finalized_at),
           count(*)
    FROM new_rows GROUP BY 1, 2, 3, 4, 5;
    RETURN NULL;
END
$$;

CREATE FUNCTION qel_admin.note_jobs_deleted()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO qel_admin.job_rollup_deltas (minute, queue, kind, state, finalized_minute, delta)
    SELECT date_trunc('minute', created_at, 'UTC'), queue, kind, state, qel_admin.completion_minute(state, finalized_at),
           -count(*)
    FROM old_rows GROUP BY 1, 2, 3, 4, 5;
    RETURN NULL;
END
$$;

CREATE FUNCTION qel_admin.note_jobs_updated()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO qel_admin.job_rollup_deltas (minute, queue, kind, state, finalized_minute, delta)
    SELECT date_trunc('minute', created_at, 'UTC'), queue, kind, state, qel_admin.completion_minute(state, finalized_at),
           sum(delta)
    FROM (SELECT created_at, queue, kind, state, finalized_at, 1::bigint AS delta FROM new_rows
          UNION ALL
          SELECT created_at, queue, kind, state, finalized_at, -1::bigint FROM old_rows) AS changed
    GROUP BY 1, 2, 3, 4, 5 HAVING sum(delta) <> 0;
    RETURN NULL;
END
$$;

CREATE FUNCTION qel_admin.note_jobs_truncated()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM qel_admin.rebuild_job_rollups();
    RETURN NULL;
END
$$;

-- The same four triggers on both job tables.
DO $$
DECLARE
    v_table text;
BEGIN
    FOREACH v_table IN ARRAY ARRAY['jobs_hot', 'scheduled_jobs'] LOOP
        EXECUTE format('CREATE TRIGGER qel_admin_job_rollups_insert AFTER INSERT ON qel.%I '
                       'REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT '
                       'EXECUTE FUNCTION qel_admin.note_jobs_inserted()', v_table);
        EXECUTE format('CREATE TRIGGER qel_admin_job_rollups_delete AFTER DELETE ON qel.%I '
                       'REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT '
                       'EXECUTE FUNCTION qel_admin.note_jobs_deleted()', v_table);
        EXECUTE format('CREATE TRIGGER qel_admin_job_rollups_update AFTER UPDATE ON qel.%I '
                       'REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT '
                       'EXECUTE FUNCTION qel_admin.note_jobs_updated()', v_table);
        EXECUTE format('CREATE TRIGGER qel_admin_job_rollups_truncate AFTER TRUNCATE ON qel.%I '
                       'FOR EACH STATEMENT EXECUTE FUNCTION qel_admin.note_jobs_truncated()', v_table);
    END LOOP;
END
$$;

-- Worker runtimes' maintenance already drains the dirty kinds of the admin
-- caches on every pass (qel.recompute_dirty_admin_metadata); the rollups are
-- folded at the same moment, after that statement. A failed fold must not
-- fail the worker's maintenance: it is reported and left to the next pass.
CREATE FUNCTION qel_admin.fold_job_rollups_quietly()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    BEGIN
        PERFORM qel_admin.fold_job_rollups();
    EXCEPTION WHEN OTHERS THEN
        RAISE WARNING 'folding the job rollups failed: %', SQLERRM;
    END;
    RETURN NULL;
END
$$;
CREATE TRIGGER qel_admin_fold_job_rollups AFTER DELETE ON qel.admin_dirty_kinds
    FOR EACH STATEMENT EXECUTE FUNCTION qel_admin.fold_job_rollups_quietly();

SELECT qel_admin.rebuild_job_rollups();

INSERT INTO qel_admin.schema_version (version, description) VALUES (2, 'Per-minute job rollups for the dashboard');

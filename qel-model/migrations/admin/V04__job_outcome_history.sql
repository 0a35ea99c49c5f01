-- A week of how attempts ended, per minute, queue, kind and state: the
-- dashboard's charts of completions and failures over an hour, a day and a
-- week.
--
-- The rollups of the job tables count the jobs that exist; these count
-- what happened, and keep it when the jobs are pruned. Statement triggers
-- append one signed delta per (minute, queue, kind, state) a statement
-- moves a job into or out of an ended state (completed, failed, cancelled)
-- or the retryable state, tagged with the transaction. Moving a job between
-- rows (the view rewrites every update as a delete and an insert) adds and
-- takes away the same key inside one transaction, so a transaction's net is
-- what it did: a positive net is an outcome, and a negative one (a prune, a
-- retry of an ended job) takes nothing from history. The minute of an ended
-- job is its finalized_at, kept by every move; a retryable attempt has no
-- such time and counts in the minute of the transaction that made it so.

CREATE TABLE qel_admin.job_outcome_deltas (
    xact   xid8 NOT NULL DEFAULT pg_current_xact_id(),
    minute timestamptz NOT NULL,
    queue  text NOT NULL,
    kind   text NOT NULL,
    state  qel.job_state NOT NULL,
    delta  bigint NOT NULL
);

-- Outcomes per bucket of span_minutes (1, 15 or 60; buckets start at whole
-- multiples of the span since 2000-01-01 UTC), queue, kind and state. A
-- read of an hour, a day or a week reads at most 60, 96 or 168 buckets per
-- queue and kind. Kept eight days, so that a week back is always whole.
CREATE TABLE qel_admin.job_outcomes (
    span_minutes smallint NOT NULL CHECK (span_minutes IN (1, 15, 60)),
    bucket       timestamptz NOT NULL,
    queue        text NOT NULL,
    kind         text NOT NULL,
    state        qel.job_state NOT NULL,
    jobs         bigint NOT NULL CHECK (jobs > 0),
    PRIMARY KEY (span_minutes, bucket, queue, kind, state)
);

CREATE FUNCTION qel_admin.outcome_bucket(p_span integer, p_minute timestamptz)
RETURNS timestamptz
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT date_bin(make_interval(mins => p_span), p_minute, timestamptz '2000-01-01 00:00:00+00') $$;

-- The deltas of committed transactions that add to history: each
-- transaction's positive nets. Shared by the fold and the reads.
CREATE VIEW qel_admin.job_outcome_pending AS
SELECT minute, queue, kind, state, sum(delta)::bigint AS jobs
FROM qel_admin.job_outcome_deltas
GROUP BY xact, minute, queue, kind, state
HAVING sum(delta) > 0;

-- Moves every committed delta into history and forgets what is older than
-- eight days; returns how many deltas it moved, or NULL when another fold
-- holds the lock (it is not waited for).
CREATE FUNCTION qel_admin.fold_job_outcomes()
RETURNS bigint
LANGUAGE plpgsql
AS $$
DECLARE
    v_moved bigint;
BEGIN
    IF NOT pg_try_advisory_xact_lock(hashtextextended('qel_admin.job_outcomes', 0)) THEN
        RETURN NULL;
    END IF;
    WITH moved AS (
        DELETE FROM qel_admin.job_outcome_deltas RETURNING xact, minute, queue, kind, state, delta
    ), outcomes AS (
        SELECT minute, queue, kind, state, sum(delta)::bigint AS jobs
        FROM moved GROUP BY xact, minute, queue, kind, state HAVING sum(delta) > 0
    ), folded AS (
        INSERT INTO qel_admin.job_outcomes AS o (span_minutes, bucket, queue, kind, state, jobs)
        SELECT s.span, qel_admin.outcome_bucket(s.span, minute), queue, kind, state, sum(jobs)::bigint
        FROM outcomes CROSS JOIN (VALUES (1), (15), (60)) AS s (span)
        WHERE minute >= now() - interval '8 days'
        GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5
        ON CONFLICT (span_minutes, bucket, queue, kind, state) DO UPDATE SET jobs = o.jobs + EXCLUDED.jobs
    )
    SELECT count(*) FROM moved INTO v_moved;
    DELETE FROM qel_admin.job_outcomes WHERE bucket < now() - interval '8 days';
    RETURN v_moved;
END
$$;

-- The minute an outcome counts in, for a row of the job tables.
CREATE FUNCTION qel_admin.outcome_minute(p_state qel.job_state, p_finalized_at timestamptz)
RETURNS timestamptz
LANGUAGE sql STABLE PARALLEL SAFE
AS $$
    SELECT date_trunc('minute', CASE WHEN p_state = 'retryable' THEN now() ELSE COALESCE(p_finalized_at, now()) END,
                      'UTC')
$$;

CREATE FUNCTION qel_admin.note_outcomes_inserted()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO qel_admin.job_outcome_deltas (minute, queue, kind, state, delta)
    SELECT qel_admin.outcome_minute(state, finalized_at), queue, kind, state, count(*)
    FROM new_rows WHERE state IN ('completed', 'failed', 'cancelled', 'retryable') GROUP BY 1, 2, 3, 4;
    RETURN NULL;
END
$$;

CREATE FUNCTION qel_admin.note_outcomes_deleted()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO qel_admin.job_outcome_deltas (minute, queue, kind, state, delta)
    SELECT qel_admin.outcome_minute(state, finalized_at), queue, kind, state, -count(*)
    FROM old_rows WHERE state IN ('completed', 'failed', 'cancelled', 'retryable') GROUP BY 1, 2, 3, 4;
    RETURN NULL;
END
$$;

CREATE FUNCTION qel_admin.note_outcomes_updated()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO qel_admin.job_outcome_deltas (minute, queue, kind, state, delta)
    SELECT qel_admin.outcome_minute(state, finalized_at), queue, kind, state, sum(delta)
    FROM (SELECT queue, kind, state, finalized_at, 1::bigint AS delta FROM new_rows
          WHERE state IN ('completed', 'failed', 'cancelled', 'retryable')
          UNION ALL
          SELECT queue, kind, state, finalized_at, -1::bigint FROM old_rows
          WHERE state IN ('completed', 'failed', 'cancelled', 'retryable')) AS changed
    GROUP BY 1, 2, 3, 4 HAVING sum(delta) <> 0;
    RETURN NULL;
END
$$;

DO $$
DECLARE
    v_table text;
BEGIN
    FOREACH v_table IN ARRAY ARRAY['jobs_hot', 'scheduled_jobs'] LOOP
        EXECUTE format('CREATE TRIGGER qel_admin_job_outcomes_insert AFTER INSERT ON qel.%I '
                       'REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT '
                       'EXECUTE FUNCTION qel_admin.note_outcomes_inserted()', v_table);
        EXECUTE format('CREATE TRIGGER qel_admin_job_outcomes_delete AFTER DELETE ON qel.%I '
                       'REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT '
                       'EXECUTE FUNCTION qel_admin.note_outcomes_deleted()', v_table);
        EXECUTE format('CREATE TRIGGER qel_admin_job_outcomes_update AFTER UPDATE ON qel.%I '
                       'REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT '
                       'EXECUTE FUNCTION qel_admin.note_outcomes_updated()', v_table);
    END LOOP;
END
$$;

-- Folded where the job rollups are: in worker runtimes' maintenance, after
-- the dirty kinds are drained, and never failing it.
CREATE FUNCTION qel_admin.fold_job_outcomes_quietly()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    BEGIN
        PERFORM qel_admin.fold_job_outcomes();
    EXCEPTION WHEN OTHERS THEN
        RAISE WARNING 'folding the job outcomes failed: %', SQLERRM;
    END;
    RETURN NULL;
END
$$;
CREATE TRIGGER qel_admin_fold_job_outcomes AFTER DELETE ON qel.admin_dirty_kinds
    FOR EACH STATEMENT EXECUTE FUNCTION qel_admin.fold_job_outcomes_quietly();

-- The history the job tables still show: ended jobs by the minute they
-- ended, and waiting retries by the minute their attempt started.
INSERT INTO qel_admin.job_outcomes (span_minutes, bucket, queue, kind, state, jobs)
SELECT s.span, qel_admin.outcome_bucket(s.span, minute), queue, kind, state, count(*)
FROM (SELECT date_trunc('minute', finalized_at, 'UTC') AS minute, queue, kind, state FROM qel.jobs_hot
      WHERE state IN ('completed', 'failed', 'cancelled') AND finalized_at >= now() - interval '8 days'
      UNION ALL
      SELECT date_trunc('minute', attempted_at, 'UTC'), queue, kind, state FROM qel.scheduled_jobs
      WHERE state = 'retryable' AND attempted_at >= now() - interval '8 days') AS ended
CROSS JOIN (VALUES (1), (15), (60)) AS s (span)
GROUP BY 1, 2, 3, 4, 5;

INSERT INTO qel_admin.schema_version (version, description) VALUES (4, 'A week of job outcomes per minute');

-- The second generation of cache writers: the row deltas of one statement,
-- aggregated from its transition tables and applied once per key, in key
-- order. No trigger uses them once the dirty-key triggers are in place.

CREATE OR REPLACE FUNCTION qel.sync_job_admin_metadata_stmt_insert()
RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    r RECORD;
BEGIN
    FOR r IN SELECT queue, state, count(*) AS n FROM new_rows
             GROUP BY queue, state ORDER BY queue, state LOOP
        PERFORM qel.apply_queue_state_delta(r.queue, r.state, r.n);
    END LOOP;
    FOR r IN SELECT kind, count(*) AS n FROM new_rows GROUP BY kind ORDER BY kind LOOP
        PERFORM qel.apply_job_kind_delta(r.kind, r.n);
    END LOOP;
    FOR r IN SELECT queue, count(*) AS n FROM new_rows GROUP BY queue ORDER BY queue LOOP
        PERFORM qel.apply_job_queue_delta(r.queue, r.n);
    END LOOP;
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION qel.sync_job_admin_metadata_stmt_delete()
RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    r RECORD;
BEGIN
    FOR r IN SELECT queue, state, count(*) AS n FROM old_rows
             GROUP BY queue, state ORDER BY queue, state LOOP
        PERFORM qel.apply_queue_state_delta(r.queue, r.state, -r.n);
    END LOOP;
    FOR r IN SELECT kind, count(*) AS n FROM old_rows GROUP BY kind ORDER BY kind LOOP
        PERFORM qel.apply_job_kind_delta(r.kind, -r.n);
    END LOOP;
    FOR r IN SELECT queue, count(*) AS n FROM old_rows GROUP BY queue ORDER BY queue LOOP
        PERFORM qel.apply_job_queue_delta(r.queue, -r.n);
    END LOOP;
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION qel.sync_job_admin_metadata_stmt_update()
RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    r RECORD;
BEGIN
    FOR r IN
        WITH pairs AS (
            SELECT o.queue AS old_queue, o.state AS old_state,
                   n.queue AS new_queue, n.state AS new_state
            FROM old_rows AS o JOIN new_rows AS n ON n.id = o.id
            WHERE o.queue IS DISTINCT FROM n.queue OR o.state IS DISTINCT FROM n.state
        ), deltas AS (
            SELECT old_queue AS queue, old_state AS state, -1 AS d FROM pairs
            UNION ALL
            SELECT new_queue, new_state, 1 FROM pairs
        )
        SELECT queue, state, sum(d) AS n FROM deltas
        GROUP BY queue, state HAVING sum(d) <> 0 ORDER BY queue, state
    LOOP
        PERFORM qel.apply_queue_state_delta(r.queue, r.state, r.n);
    END LOOP;

    FOR r IN
        WITH pairs AS (
            SELECT o.kind AS old_kind, n.kind AS new_kind
            FROM old_rows AS o JOIN new_rows AS n ON n.id = o.id
            WHERE o.kind IS DISTINCT FROM n.kind
        ), deltas AS (
            SELECT old_kind AS kind, -1 AS d FROM pairs
            UNION ALL
            SELECT new_kind, 1 FROM pairs
        )
        SELECT kind, sum(d) AS n FROM deltas
        GROUP BY kind HAVING sum(d) <> 0 ORDER BY kind
    LOOP
        PERFORM qel.apply_job_kind_delta(r.kind, r.n);
    END LOOP;

    FOR r IN
        WITH pairs AS (
            SELECT o.queue AS old_queue, n.queue AS new_queue
            FROM old_rows AS o JOIN new_rows AS n ON n.id = o.id
            WHERE o.queue IS DISTINCT FROM n.queue
        ), deltas AS (
            SELECT old_queue AS queue, -1 AS d FROM pairs
            UNION ALL
            SELECT new_queue, 1 FROM pairs
        )
        SELECT queue, sum(d) AS n FROM deltas
        GROUP BY queue HAVING sum(d) <> 0 ORDER BY queue
    LOOP
        PERFORM qel.apply_job_queue_delta(r.queue, r.n);
    END LOOP;
    RETURN NULL;
END
$$;

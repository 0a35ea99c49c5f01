-- Routing answers derived from the state row. Routing already points at the
-- prepared engine during the mixed transition, so new work lands in queue
-- storage while runtimes drain the canonical tables. A missing row or a blank
-- engine name reads as the canonical engine.
CREATE OR REPLACE FUNCTION qel.active_storage_engine()
RETURNS TEXT
LANGUAGE sql
STABLE
SET search_path = pg_catalog, qel
AS $$
    SELECT COALESCE(
        (SELECT NULLIF(btrim(CASE WHEN s.state IN ('mixed_transition', 'active')
                                  THEN COALESCE(s.prepared_engine, s.current_engine)
                                  ELSE s.current_engine END), '')
         FROM qel.storage_transition_state AS s
         WHERE s.singleton),
        'canonical')
$$;

CREATE OR REPLACE FUNCTION qel.storage_status()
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
LANGUAGE sql
STABLE
SET search_path = pg_catalog, qel
AS $$
    SELECT s.current_engine, qel.active_storage_engine(), s.prepared_engine,
           s.state, s.transition_epoch, s.details, s.entered_at, s.updated_at,
           s.finalized_at
    FROM qel.storage_transition_state AS s
    WHERE s.singleton
$$;

-- The state row wins over the marker, and a missing marker does not stop
-- routing: the schema falls back to the marker, then to the default substrate.
-- The engine is resolved by the rule of qel.active_storage_engine(), read
-- here in the same statement as the details: every read of qel.jobs runs
-- this function, and a statement of its own keeps its plan in the session.
CREATE OR REPLACE FUNCTION qel.active_queue_storage_schema()
RETURNS TEXT
LANGUAGE plpgsql
STABLE
SET search_path = pg_catalog, qel, public
AS $$
DECLARE
    v_engine  TEXT;
    v_details JSONB;
BEGIN
    SELECT NULLIF(btrim(CASE WHEN s.state IN ('mixed_transition', 'active')
                             THEN COALESCE(s.prepared_engine, s.current_engine)
                             ELSE s.current_engine END), ''),
           s.details
    INTO v_engine, v_details
    FROM qel.storage_transition_state AS s
    WHERE s.singleton;
    IF v_engine IS DISTINCT FROM 'queue_storage' THEN
        RETURN NULL;
    END IF;
    RETURN COALESCE(
        NULLIF(v_details ->> 'schema', ''),
        (SELECT b.schema_name FROM qel.runtime_storage_backends AS b
         WHERE b.backend = 'queue_storage'),
        'qel');
END
$$;

-- Every non-terminal canonical job, scheduled and retryable ones included.
CREATE OR REPLACE FUNCTION qel.canonical_live_backlog()
RETURNS BIGINT
LANGUAGE sql
STABLE
SET search_path = pg_catalog, qel
AS $$
    SELECT COALESCE((SELECT count(*) FROM qel.jobs_hot
                     WHERE state NOT IN ('completed', 'failed', 'cancelled')), 0)
         + COALESCE((SELECT count(*) FROM qel.scheduled_jobs), 0)
$$;

-- Guard for producers that can only write the canonical tables.
CREATE OR REPLACE FUNCTION qel.assert_writable_canonical_storage()
RETURNS BOOLEAN
LANGUAGE plpgsql
STABLE
SET search_path = pg_catalog, qel
AS $$
DECLARE
    v_engine TEXT := COALESCE(qel.active_storage_engine(), 'canonical');
BEGIN
    IF v_engine <> 'canonical' THEN
        RAISE EXCEPTION 'storage engine "%" is not writable in this release', v_engine
            USING ERRCODE = '55000';
    END IF;
    RETURN TRUE;
END
$$;

-- Write path of the view qel.jobs over the canonical tables. The state decides
-- the table: scheduled and retryable jobs live in qel.scheduled_jobs, all
-- others in qel.jobs_hot. An update is a guarded delete plus an insert, so a
-- job whose state crosses that boundary moves between the tables and the row
-- triggers of both (claims, dirty keys, notification) see a delete and an
-- insert.
--
-- Created only when missing: the compatibility layer later replaces this
-- function with one that routes to queue storage first and then runs this
-- same canonical branch, and re-running this text must not undo that.
DO $do$
BEGIN
    IF to_regprocedure('qel.write_jobs_view()') IS NOT NULL THEN
        RETURN;
    END IF;
    EXECUTE $fn$
CREATE FUNCTION qel.write_jobs_view()
RETURNS trigger
LANGUAGE plpgsql
AS $body$
DECLARE
    removed BIGINT;
BEGIN
    IF TG_OP = 'INSERT' THEN
        NEW.id           := COALESCE(NEW.id, nextval('qel.jobs_id_seq'));
        NEW.queue        := COALESCE(NEW.queue, 'default');
        NEW.args         := COALESCE(NEW.args, '{}'::jsonb);
        NEW.state        := COALESCE(NEW.state, 'available'::qel.job_state);
        NEW.priority     := COALESCE(NEW.priority, 2);
        NEW.attempt      := COALESCE(NEW.attempt, 0);
        NEW.max_attempts := COALESCE(NEW.max_attempts, 25);
        NEW.run_at       := COALESCE(NEW.run_at, now());
        NEW.created_at   := COALESCE(NEW.created_at, now());
        NEW.errors       := COALESCE(NEW.errors, '{}'::jsonb[]);
        NEW.metadata     := COALESCE(NEW.metadata, '{}'::jsonb);
        NEW.tags         := COALESCE(NEW.tags, '{}'::text[]);
        NEW.run_lease    := COALESCE(NEW.run_lease, 0);

    ELSIF TG_OP = 'DELETE' THEN
        IF OLD.state IN ('scheduled', 'retryable') THEN
            DELETE FROM qel.scheduled_jobs WHERE id = OLD.id;
        ELSE
            DELETE FROM qel.jobs_hot WHERE id = OLD.id;
        END IF;
        GET DIAGNOSTICS removed = ROW_COUNT;
        -- The row moved or vanished since the view was read (another
        -- transaction changed it first): report it as not deleted.
        IF removed = 0 THEN
            RETURN NULL;
        END IF;
        RETURN OLD;

    ELSE -- UPDATE
        -- Optimistic: only the version of the row that was read may be
        -- replaced, so of two concurrent updates at most one succeeds and the
        -- other sees no row updated and nothing returned.
        IF OLD.state IN ('scheduled', 'retryable') THEN
            DELETE FROM qel.scheduled_jobs
            WHERE id = OLD.id
              AND state = OLD.state
              AND run_lease = OLD.run_lease
              AND callback_id IS NOT DISTINCT FROM OLD.callback_id;
        ELSE
            DELETE FROM qel.jobs_hot
            WHERE id = OLD.id
              AND state = OLD.state
              AND run_lease = OLD.run_lease
              AND callback_id IS NOT DISTINCT FROM OLD.callback_id;
        END IF;
        GET DIAGNOSTICS removed = ROW_COUNT;
        IF removed = 0 THEN
            RETURN NULL;
        END IF;
    END IF;

    IF NEW.state IN ('scheduled', 'retryable') THEN
        INSERT INTO qel.scheduled_jobs (
            id, kind, queue, args, state, priority, attempt, max_attempts,
            run_at, heartbeat_at, deadline_at, attempted_at, finalized_at,
            created_at, errors, metadata, tags, unique_key, unique_states,
            callback_id, callback_timeout_at, callback_filter,
            callback_on_complete, callback_on_fail, callback_transform,
            run_lease, progress)
        VALUES (
            NEW.id, NEW.kind, NEW.queue, NEW.args, NEW.state, NEW.priority,
            NEW.attempt, NEW.max_attempts, NEW.run_at, NEW.heartbeat_at,
            NEW.deadline_at, NEW.attempted_at, NEW.finalized_at,
            NEW.created_at, NEW.errors, NEW.metadata, NEW.tags,
            NEW.unique_key, NEW.unique_states, NEW.callback_id,
            NEW.callback_timeout_at, NEW.callback_filter,
            NEW.callback_on_complete, NEW.callback_on_fail,
            NEW.callback_transform, NEW.run_lease, NEW.progress);
    ELSE
        INSERT INTO qel.jobs_hot (
            id, kind, queue, args, state, priority, attempt, max_attempts,
            run_at, heartbeat_at, deadline_at, attempted_at, finalized_at,
            created_at, errors, metadata, tags, unique_key, unique_states,
            callback_id, callback_timeout_at, callback_filter,
            callback_on_complete, callback_on_fail, callback_transform,
            run_lease, progress)
        VALUES (
            NEW.id, NEW.kind, NEW.queue, NEW.args, NEW.state, NEW.priority,
            NEW.attempt, NEW.max_attempts, NEW.run_at, NEW.heartbeat_at,
            NEW.deadline_at, NEW.attempted_at, NEW.finalized_at,
            NEW.created_at, NEW.errors, NEW.metadata, NEW.tags,
            NEW.unique_key, NEW.unique_states, NEW.callback_id,
            NEW.callback_timeout_at, NEW.callback_filter,
            NEW.callback_on_complete, NEW.callback_on_fail,
            NEW.callback_transform, NEW.run_lease, NEW.progress);
    END IF;
    RETURN NEW;
END
$body$
$fn$;
END
$do$;

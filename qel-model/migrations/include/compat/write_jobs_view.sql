-- Write path of qel.jobs over either engine. While routing names a substrate,
-- inserts go through qel.insert_job_compat, deletes through
-- qel.delete_job_compat, and updates are refused (a substrate job changes
-- state only through the admin and runtime operations). Otherwise the
-- canonical branch runs: the state decides the table, and an update is a
-- guarded delete plus an insert.
CREATE OR REPLACE FUNCTION qel.write_jobs_view()
RETURNS trigger
LANGUAGE plpgsql
SET search_path = pg_catalog, qel, public
AS $body$
DECLARE
    removed BIGINT;
    created qel.jobs;
BEGIN
    -- See qel.insert_job_compat: the routing decision holds until commit.
    PERFORM pg_advisory_xact_lock_shared(hashtextextended('qel.storage_transition.routing', 0));
    IF qel.active_queue_storage_schema() IS NOT NULL THEN
        IF TG_OP = 'INSERT' THEN
            NEW.queue        := COALESCE(NEW.queue, 'default');
            NEW.args         := COALESCE(NEW.args, '{}'::jsonb);
            NEW.state        := COALESCE(NEW.state, 'available'::qel.job_state);
            NEW.priority     := COALESCE(NEW.priority, 2);
            NEW.max_attempts := COALESCE(NEW.max_attempts, 25);
            NEW.run_at       := COALESCE(NEW.run_at, now());
            NEW.metadata     := COALESCE(NEW.metadata, '{}'::jsonb);
            NEW.tags         := COALESCE(NEW.tags, '{}'::text[]);
            IF NEW.state NOT IN ('available', 'scheduled', 'retryable') THEN
                RAISE EXCEPTION 'qel.jobs compatibility inserts only support available, scheduled, or retryable while queue_storage is active'
                    USING ERRCODE = '0A000';
            END IF;
            IF NEW.id IS NOT NULL OR NEW.heartbeat_at IS NOT NULL
               OR NEW.deadline_at IS NOT NULL OR NEW.attempted_at IS NOT NULL
               OR NEW.finalized_at IS NOT NULL OR NEW.created_at IS NOT NULL
               OR NEW.errors IS NOT NULL OR NEW.callback_id IS NOT NULL
               OR NEW.callback_timeout_at IS NOT NULL OR NEW.callback_filter IS NOT NULL
               OR NEW.callback_on_complete IS NOT NULL OR NEW.callback_on_fail IS NOT NULL
               OR NEW.callback_transform IS NOT NULL OR NEW.progress IS NOT NULL
               OR COALESCE(NEW.attempt, 0) <> 0 OR COALESCE(NEW.run_lease, 0) <> 0 THEN
                RAISE EXCEPTION 'qel.jobs compatibility inserts only support producer-style fields while queue_storage is active'
                    USING ERRCODE = '0A000';
            END IF;

            created := qel.insert_job_compat(
                NEW.kind, NEW.queue, NEW.args, NEW.state, NEW.priority,
                NEW.max_attempts, NEW.run_at, NEW.metadata, NEW.tags,
                NEW.unique_key, NEW.unique_states);

            -- INSERT ... RETURNING shows the job as it was written.
            NEW.id                   := created.id;
            NEW.kind                 := created.kind;
            NEW.queue                := created.queue;
            NEW.args                 := created.args;
            NEW.state                := created.state;
            NEW.priority             := created.priority;
            NEW.attempt              := created.attempt;
            NEW.max_attempts         := created.max_attempts;
            NEW.run_at               := created.run_at;
            NEW.heartbeat_at         := created.heartbeat_at;
            NEW.deadline_at          := created.deadline_at;
            NEW.attempted_at         := created.attempted_at;
            NEW.finalized_at         := created.finalized_at;
            NEW.created_at           := created.created_at;
            NEW.errors               := created.errors;
            NEW.metadata             := created.metadata;
            NEW.tags                 := created.tags;
            NEW.unique_key           := created.unique_key;
            NEW.callback_id          := created.callback_id;
            NEW.callback_timeout_at  := created.callback_timeout_at;
            NEW.callback_filter      := created.callback_filter;
            NEW.callback_on_complete := created.callback_on_complete;
            NEW.callback_on_fail     := created.callback_on_fail;
            NEW.callback_transform   := created.callback_transform;
            NEW.run_lease            := created.run_lease;
            NEW.progress             := created.progress;
            RETURN NEW;

        ELSIF TG_OP = 'DELETE' THEN
            IF qel.delete_job_compat(OLD.id) THEN
                RETURN OLD;
            END IF;
            RETURN NULL;

        ELSE
            RAISE EXCEPTION 'UPDATE qel.jobs is not supported while queue_storage is active; use Qel admin/runtime APIs'
                USING ERRCODE = '0A000';
        END IF;
    END IF;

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
$body$;

CREATE OR REPLACE TRIGGER trg_qel_jobs_view_insert
    INSTEAD OF INSERT ON qel.jobs
    FOR EACH ROW EXECUTE FUNCTION qel.write_jobs_view();
CREATE OR REPLACE TRIGGER trg_qel_jobs_view_update
    INSTEAD OF UPDATE ON qel.jobs
    FOR EACH ROW EXECUTE FUNCTION qel.write_jobs_view();
CREATE OR REPLACE TRIGGER trg_qel_jobs_view_delete
    INSTEAD OF DELETE ON qel.jobs
    FOR EACH ROW EXECUTE FUNCTION qel.write_jobs_view();

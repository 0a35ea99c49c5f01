-- Write path of qel.jobs over either engine. While routing names a substrate,
-- inserts go through qel.insert_job_compat, deletes through
-- qel.delete_job_compat, and updates are refused (a substrate job changes
-- state only through the admin and runtime operations). Otherwise the
-- canonical branch runs: the state decides the table, and an update is a
-- guarded delete plus an insert.
--
-- It runs once per row, so it does no more than the row needs: the engine is
-- decided once per statement (qel.begin_jobs_statement), cache keys and
-- notifications are left to statement triggers, and a canonical insert only
-- fills in the defaults and keeps the row, to be written with the rest of
-- its statement (qel.write_kept_jobs). Every name in it is qualified, so it
-- runs under the caller's search path instead of paying for a path of its
-- own on every row.
CREATE OR REPLACE FUNCTION qel.write_jobs_view()
RETURNS trigger
LANGUAGE plpgsql
AS $body$
DECLARE
    removed BIGINT;
    created qel.jobs;
    kept_in TEXT;
    kept    TEXT;
    route   TEXT := current_setting('qel.jobs_statement_route', true);
BEGIN
    IF route IS NULL OR route = '' THEN
        route := qel.route_jobs_statement();
    END IF;
    IF route <> 'canonical' THEN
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
        -- Inside a statement on the view the row is only kept, as an
        -- element of an array literal, and written with the others of its
        -- statement (see qel.write_kept_jobs).
        IF current_setting('qel.jobs_statement_depth', true) <> '' THEN
            kept_in := CASE WHEN NEW.state IN ('scheduled', 'retryable')
                            THEN 'qel.jobs_statement_scheduled_rows'
                            ELSE 'qel.jobs_statement_hot_rows' END;
            kept := concat_ws(',', NULLIF(current_setting(kept_in, true), ''),
                              '"' || replace(replace(NEW::text, E'\\', E'\\\\'), '"', E'\\"') || '"');
            PERFORM set_config(kept_in, kept, true);
            IF octet_length(kept) >= 32768 THEN
                PERFORM qel.write_kept_jobs();
            END IF;
            RETURN NEW;
        END IF;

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

-- Writes the canonical rows kept by the statements on qel.jobs, each table's
-- in one statement. A single-row insert into a job table costs several times
-- what a row of a set-based insert does (the table's checks, indexes and
-- triggers are set up for every statement), and the tables' statement
-- triggers then run once per statement instead of once per job. The kept
-- rows are the text of the rows RETURNING showed, so the job written is
-- exactly the job returned; they live in transaction-local settings, so an
-- aborted statement or savepoint takes them back with it.
-- The lists are emptied before the inserts run: a statement on the view run
-- by a trigger of the inserts then writes only its own rows.
CREATE OR REPLACE FUNCTION qel.write_kept_jobs()
RETURNS VOID
LANGUAGE plpgsql
AS $$
DECLARE
    part    TEXT;
    setting TEXT;
    kept    TEXT;
BEGIN
    FOREACH part IN ARRAY ARRAY['hot', 'scheduled'] LOOP
        setting := 'qel.jobs_statement_' || part || '_rows';
        kept := current_setting(setting, true);
        CONTINUE WHEN kept IS NULL OR kept = '';
        PERFORM set_config(setting, '', true);
        -- Read back one by one: the array input of a row type costs many
        -- times the row's own.
        EXECUTE format(
            'INSERT INTO qel.%I (id, kind, queue, args, state, priority, attempt, max_attempts, '
            '    run_at, heartbeat_at, deadline_at, attempted_at, finalized_at, created_at, errors, '
            '    metadata, tags, unique_key, unique_states, callback_id, callback_timeout_at, '
            '    callback_filter, callback_on_complete, callback_on_fail, callback_transform, '
            '    run_lease, progress) '
            'SELECT (j).* FROM (SELECT row_text::qel.jobs AS j '
            '                   FROM unnest(($1)::text[]) AS row_text OFFSET 0) AS kept',
            CASE part WHEN 'hot' THEN 'jobs_hot' ELSE 'scheduled_jobs' END)
        USING '{' || kept || '}';
    END LOOP;
END
$$;

-- The engine a statement on qel.jobs writes to: 'canonical', or the schema
-- of the active substrate. The shared routing lock, held until commit (see
-- qel.insert_job_compat), keeps the decision true for the whole transaction.
CREATE OR REPLACE FUNCTION qel.route_jobs_statement()
RETURNS TEXT
LANGUAGE plpgsql
SET search_path = pg_catalog, qel, public
AS $$
BEGIN
    PERFORM pg_advisory_xact_lock_shared(hashtextextended('qel.storage_transition.routing', 0));
    RETURN COALESCE(qel.active_queue_storage_schema(), 'canonical');
END
$$;

CREATE OR REPLACE TRIGGER trg_qel_jobs_view_insert
    INSTEAD OF INSERT ON qel.jobs
    FOR EACH ROW EXECUTE FUNCTION qel.write_jobs_view();
CREATE OR REPLACE TRIGGER trg_qel_jobs_view_update
    INSTEAD OF UPDATE ON qel.jobs
    FOR EACH ROW EXECUTE FUNCTION qel.write_jobs_view();
CREATE OR REPLACE TRIGGER trg_qel_jobs_view_delete
    INSTEAD OF DELETE ON qel.jobs
    FOR EACH ROW EXECUTE FUNCTION qel.write_jobs_view();

-- A statement on qel.jobs writes the base tables one row at a time, each row
-- a statement of its own, so the base tables' statement triggers would mark
-- cache keys and notify queues row by row, in row order: two bulk actions
-- over the same queues in different orders could then deadlock on the dirty
-- keys, and a large insert would pay the bookkeeping once per row. While the
-- outer statement runs, those triggers only collect their keys; when it ends,
-- they are marked once and in sorted order, and each queue notified once.
-- Only the outermost statement on the view collects and marks; a statement
-- on the view run by a trigger inside it adds to the same lists.
CREATE OR REPLACE FUNCTION qel.begin_jobs_statement()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    -- Rows still kept here belong to a statement whose end was never seen
    -- (its end trigger dropped): write them rather than lose them.
    PERFORM qel.write_kept_jobs();
    IF COALESCE(current_setting('qel.jobs_statement_depth', true), '') = '' THEN
        PERFORM set_config('qel.jobs_statement_route', qel.route_jobs_statement(), true);
        PERFORM set_config('qel.jobs_statement_depth', pg_trigger_depth()::text, true);
        PERFORM set_config('qel.jobs_statement_queues', '', true);
        PERFORM set_config('qel.jobs_statement_kinds', '', true);
        PERFORM set_config('qel.jobs_statement_notify', '', true);
    END IF;
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION qel.end_jobs_statement()
RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    queues TEXT[];
    kinds  TEXT[];
    ready  TEXT[];
BEGIN
    -- Every statement on the view writes the rows it kept, nested or not,
    -- before the keys they touch are marked.
    PERFORM qel.write_kept_jobs();
    IF current_setting('qel.jobs_statement_depth', true) IS DISTINCT FROM pg_trigger_depth()::text THEN
        RETURN NULL;
    END IF;
    queues := NULLIF(current_setting('qel.jobs_statement_queues', true), '')::text[];
    kinds := NULLIF(current_setting('qel.jobs_statement_kinds', true), '')::text[];
    ready := NULLIF(current_setting('qel.jobs_statement_notify', true), '')::text[];
    PERFORM set_config('qel.jobs_statement_depth', '', true);
    PERFORM set_config('qel.jobs_statement_route', '', true);
    PERFORM set_config('qel.jobs_statement_queues', '', true);
    PERFORM set_config('qel.jobs_statement_kinds', '', true);
    PERFORM set_config('qel.jobs_statement_notify', '', true);
    IF queues IS NOT NULL OR kinds IS NOT NULL THEN
        PERFORM qel.mark_dirty_keys(queues, kinds);
    END IF;
    IF ready IS NOT NULL THEN
        PERFORM qel.notify_queues(ready);
    END IF;
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER trg_qel_jobs_view_statement_begin
    BEFORE INSERT OR UPDATE OR DELETE ON qel.jobs
    FOR EACH STATEMENT EXECUTE FUNCTION qel.begin_jobs_statement();
CREATE OR REPLACE TRIGGER trg_qel_jobs_view_statement_end
    AFTER INSERT OR UPDATE OR DELETE ON qel.jobs
    FOR EACH STATEMENT EXECUTE FUNCTION qel.end_jobs_statement();

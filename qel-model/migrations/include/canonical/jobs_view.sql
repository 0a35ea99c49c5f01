-- The one face of the canonical tables: readers see both, writes are routed by
-- qel.write_jobs_view(). Created only when missing, for the same reason as
-- that function: the compatibility layer later redefines the view.
DO $$
BEGIN
    IF to_regclass('qel.jobs') IS NULL THEN
        CREATE VIEW qel.jobs AS
            SELECT id, kind, queue, args, state, priority, attempt, max_attempts,
                   run_at, heartbeat_at, deadline_at, attempted_at, finalized_at,
                   created_at, errors, metadata, tags, unique_key, unique_states,
                   callback_id, callback_timeout_at, callback_filter,
                   callback_on_complete, callback_on_fail, callback_transform,
                   run_lease, progress
            FROM qel.jobs_hot
            UNION ALL
            SELECT id, kind, queue, args, state, priority, attempt, max_attempts,
                   run_at, heartbeat_at, deadline_at, attempted_at, finalized_at,
                   created_at, errors, metadata, tags, unique_key, unique_states,
                   callback_id, callback_timeout_at, callback_filter,
                   callback_on_complete, callback_on_fail, callback_transform,
                   run_lease, progress
            FROM qel.scheduled_jobs;
    END IF;

    IF NOT EXISTS (SELECT 1 FROM pg_trigger
                   WHERE tgrelid = 'qel.jobs'::regclass AND tgname = 'trg_qel_jobs_view_insert') THEN
        CREATE TRIGGER trg_qel_jobs_view_insert
            INSTEAD OF INSERT ON qel.jobs
            FOR EACH ROW EXECUTE FUNCTION qel.write_jobs_view();
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_trigger
                   WHERE tgrelid = 'qel.jobs'::regclass AND tgname = 'trg_qel_jobs_view_update') THEN
        CREATE TRIGGER trg_qel_jobs_view_update
            INSTEAD OF UPDATE ON qel.jobs
            FOR EACH ROW EXECUTE FUNCTION qel.write_jobs_view();
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_trigger
                   WHERE tgrelid = 'qel.jobs'::regclass AND tgname = 'trg_qel_jobs_view_delete') THEN
        CREATE TRIGGER trg_qel_jobs_view_delete
            INSTEAD OF DELETE ON qel.jobs
            FOR EACH ROW EXECUTE FUNCTION qel.write_jobs_view();
    END IF;
END
$$;

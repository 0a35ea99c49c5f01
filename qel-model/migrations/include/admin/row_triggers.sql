-- Row-level cache maintenance. Attached only while no later generation of
-- cache triggers is in place, so that re-running this text over a newer
-- schema neither stacks a second writer on the job tables nor undoes the
-- dirty-key design.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_trigger
               WHERE tgname IN ('trg_jobs_hot_dirty_keys_insert',
                                'trg_jobs_hot_admin_metadata_insert_stmt')
                 AND tgrelid = 'qel.jobs_hot'::regclass) THEN
        RETURN;
    END IF;

    CREATE OR REPLACE TRIGGER trg_jobs_hot_admin_metadata
        AFTER INSERT OR UPDATE OR DELETE ON qel.jobs_hot
        FOR EACH ROW EXECUTE FUNCTION qel.sync_job_admin_metadata();
    CREATE OR REPLACE TRIGGER trg_scheduled_jobs_admin_metadata
        AFTER INSERT OR UPDATE OR DELETE ON qel.scheduled_jobs
        FOR EACH ROW EXECUTE FUNCTION qel.sync_job_admin_metadata();

    PERFORM qel.rebuild_admin_metadata();
END
$$;

-- Statement-level cache maintenance replaces the row triggers. Attached only
-- while the dirty-key triggers are not in place (see the row triggers).
DROP TRIGGER IF EXISTS trg_jobs_hot_admin_metadata ON qel.jobs_hot;
DROP TRIGGER IF EXISTS trg_scheduled_jobs_admin_metadata ON qel.scheduled_jobs;

DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_trigger
               WHERE tgname = 'trg_jobs_hot_dirty_keys_insert'
                 AND tgrelid = 'qel.jobs_hot'::regclass) THEN
        RETURN;
    END IF;

    CREATE OR REPLACE TRIGGER trg_jobs_hot_admin_metadata_insert_stmt
        AFTER INSERT ON qel.jobs_hot
        REFERENCING NEW TABLE AS new_rows
        FOR EACH STATEMENT EXECUTE FUNCTION qel.sync_job_admin_metadata_stmt_insert();
    CREATE OR REPLACE TRIGGER trg_jobs_hot_admin_metadata_delete_stmt
        AFTER DELETE ON qel.jobs_hot
        REFERENCING OLD TABLE AS old_rows
        FOR EACH STATEMENT EXECUTE FUNCTION qel.sync_job_admin_metadata_stmt_delete();
    CREATE OR REPLACE TRIGGER trg_jobs_hot_admin_metadata_update_stmt
        AFTER UPDATE ON qel.jobs_hot
        REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
        FOR EACH STATEMENT EXECUTE FUNCTION qel.sync_job_admin_metadata_stmt_update();

    CREATE OR REPLACE TRIGGER trg_scheduled_jobs_admin_metadata_insert_stmt
        AFTER INSERT ON qel.scheduled_jobs
        REFERENCING NEW TABLE AS new_rows
        FOR EACH STATEMENT EXECUTE FUNCTION qel.sync_job_admin_metadata_stmt_insert();
    CREATE OR REPLACE TRIGGER trg_scheduled_jobs_admin_metadata_delete_stmt
        AFTER DELETE ON qel.scheduled_jobs
        REFERENCING OLD TABLE AS old_rows
        FOR EACH STATEMENT EXECUTE FUNCTION qel.sync_job_admin_metadata_stmt_delete();
    CREATE OR REPLACE TRIGGER trg_scheduled_jobs_admin_metadata_update_stmt
        AFTER UPDATE ON qel.scheduled_jobs
        REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
        FOR EACH STATEMENT EXECUTE FUNCTION qel.sync_job_admin_metadata_stmt_update();

    PERFORM qel.rebuild_admin_metadata();
END
$$;

-- The dirty-key triggers replace both earlier generations of cache writers.
DROP TRIGGER IF EXISTS trg_jobs_hot_admin_metadata ON qel.jobs_hot;
DROP TRIGGER IF EXISTS trg_scheduled_jobs_admin_metadata ON qel.scheduled_jobs;
DROP TRIGGER IF EXISTS trg_jobs_hot_admin_metadata_insert_stmt ON qel.jobs_hot;
DROP TRIGGER IF EXISTS trg_jobs_hot_admin_metadata_delete_stmt ON qel.jobs_hot;
DROP TRIGGER IF EXISTS trg_jobs_hot_admin_metadata_update_stmt ON qel.jobs_hot;
DROP TRIGGER IF EXISTS trg_scheduled_jobs_admin_metadata_insert_stmt ON qel.scheduled_jobs;
DROP TRIGGER IF EXISTS trg_scheduled_jobs_admin_metadata_delete_stmt ON qel.scheduled_jobs;
DROP TRIGGER IF EXISTS trg_scheduled_jobs_admin_metadata_update_stmt ON qel.scheduled_jobs;

CREATE OR REPLACE TRIGGER trg_jobs_hot_dirty_keys_insert
    AFTER INSERT ON qel.jobs_hot
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION qel.mark_dirty_keys_insert();
CREATE OR REPLACE TRIGGER trg_jobs_hot_dirty_keys_delete
    AFTER DELETE ON qel.jobs_hot
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION qel.mark_dirty_keys_delete();
CREATE OR REPLACE TRIGGER trg_jobs_hot_dirty_keys_update
    AFTER UPDATE ON qel.jobs_hot
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION qel.mark_dirty_keys_update();

CREATE OR REPLACE TRIGGER trg_scheduled_jobs_dirty_keys_insert
    AFTER INSERT ON qel.scheduled_jobs
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION qel.mark_dirty_keys_insert();
CREATE OR REPLACE TRIGGER trg_scheduled_jobs_dirty_keys_delete
    AFTER DELETE ON qel.scheduled_jobs
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION qel.mark_dirty_keys_delete();
CREATE OR REPLACE TRIGGER trg_scheduled_jobs_dirty_keys_update
    AFTER UPDATE ON qel.scheduled_jobs
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION qel.mark_dirty_keys_update();

DO $$
BEGIN
    PERFORM qel.refresh_admin_metadata();
END
$$;

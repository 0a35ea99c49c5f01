-- One row per claimed unique key. The unique index is what makes a key
-- claimable by one job at a time, in either storage engine, and its name is
-- what callers see in a conflict.
CREATE TABLE IF NOT EXISTS qel.job_unique_claims (
    unique_key BYTEA NOT NULL,
    job_id     BIGINT NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_qel_jobs_unique
    ON qel.job_unique_claims (unique_key);

-- Keeps qel.job_unique_claims equal to the set of jobs that claim their key:
-- a job claims when it has a key and a mask and the mask holds its state.
CREATE OR REPLACE FUNCTION qel.sync_job_unique_claims()
RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    old_claim BOOLEAN := FALSE;
    new_claim BOOLEAN := FALSE;
    same_key  BOOLEAN := FALSE;
    holder    BIGINT;
BEGIN
    IF TG_OP IN ('UPDATE', 'DELETE') THEN
        old_claim := OLD.unique_key IS NOT NULL
            AND OLD.unique_states IS NOT NULL
            AND COALESCE(qel.job_state_in_bitmask(OLD.unique_states, OLD.state), FALSE);
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        new_claim := NEW.unique_key IS NOT NULL
            AND NEW.unique_states IS NOT NULL
            AND COALESCE(qel.job_state_in_bitmask(NEW.unique_states, NEW.state), FALSE);
    END IF;
    IF TG_OP = 'UPDATE' THEN
        same_key := OLD.unique_key IS NOT DISTINCT FROM NEW.unique_key
            AND OLD.id IS NOT DISTINCT FROM NEW.id;
    END IF;

    IF old_claim AND (NOT new_claim OR NOT same_key) THEN
        DELETE FROM qel.job_unique_claims
        WHERE unique_key = OLD.unique_key AND job_id = OLD.id;
    END IF;

    IF new_claim AND (NOT old_claim OR NOT same_key) THEN
        BEGIN
            INSERT INTO qel.job_unique_claims (unique_key, job_id)
            VALUES (NEW.unique_key, NEW.id);
        EXCEPTION WHEN unique_violation THEN
            SELECT c.job_id INTO holder
            FROM qel.job_unique_claims AS c
            WHERE c.unique_key = NEW.unique_key;
            -- Re-inserting a job's own claim is not a conflict.
            IF holder IS DISTINCT FROM NEW.id THEN
                RAISE EXCEPTION USING
                    ERRCODE = 'unique_violation',
                    CONSTRAINT = 'idx_qel_jobs_unique',
                    MESSAGE = 'duplicate key value violates unique constraint "idx_qel_jobs_unique"';
            END IF;
        END;
    END IF;

    IF TG_OP = 'DELETE' THEN
        RETURN OLD;
    END IF;
    RETURN NEW;
END
$$;

CREATE OR REPLACE TRIGGER trg_jobs_hot_unique_claims_insert
    AFTER INSERT ON qel.jobs_hot
    FOR EACH ROW
    WHEN (NEW.unique_key IS NOT NULL AND NEW.unique_states IS NOT NULL)
    EXECUTE FUNCTION qel.sync_job_unique_claims();
CREATE OR REPLACE TRIGGER trg_jobs_hot_unique_claims_update
    AFTER UPDATE ON qel.jobs_hot
    FOR EACH ROW
    WHEN ((OLD.unique_key IS NOT NULL AND OLD.unique_states IS NOT NULL)
          OR (NEW.unique_key IS NOT NULL AND NEW.unique_states IS NOT NULL))
    EXECUTE FUNCTION qel.sync_job_unique_claims();
CREATE OR REPLACE TRIGGER trg_jobs_hot_unique_claims_delete
    AFTER DELETE ON qel.jobs_hot
    FOR EACH ROW
    WHEN (OLD.unique_key IS NOT NULL AND OLD.unique_states IS NOT NULL)
    EXECUTE FUNCTION qel.sync_job_unique_claims();

CREATE OR REPLACE TRIGGER trg_scheduled_jobs_unique_claims_insert
    AFTER INSERT ON qel.scheduled_jobs
    FOR EACH ROW
    WHEN (NEW.unique_key IS NOT NULL AND NEW.unique_states IS NOT NULL)
    EXECUTE FUNCTION qel.sync_job_unique_claims();
CREATE OR REPLACE TRIGGER trg_scheduled_jobs_unique_claims_update
    AFTER UPDATE ON qel.scheduled_jobs
    FOR EACH ROW
    WHEN ((OLD.unique_key IS NOT NULL AND OLD.unique_states IS NOT NULL)
          OR (NEW.unique_key IS NOT NULL AND NEW.unique_states IS NOT NULL))
    EXECUTE FUNCTION qel.sync_job_unique_claims();
CREATE OR REPLACE TRIGGER trg_scheduled_jobs_unique_claims_delete
    AFTER DELETE ON qel.scheduled_jobs
    FOR EACH ROW
    WHEN (OLD.unique_key IS NOT NULL AND OLD.unique_states IS NOT NULL)
    EXECUTE FUNCTION qel.sync_job_unique_claims();

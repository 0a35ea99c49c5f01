-- Schedules created before the policy existed behave as 'coalesce' (only the
-- latest missed fire is enqueued). Added only where missing, so databases
-- created before and after the policy end up the same.
ALTER TABLE qel.cron_jobs
    ADD COLUMN IF NOT EXISTS missed_fire_policy TEXT NOT NULL DEFAULT 'coalesce';

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'cron_jobs_missed_fire_policy_check'
                     AND conrelid = 'qel.cron_jobs'::regclass) THEN
        ALTER TABLE qel.cron_jobs
            ADD CONSTRAINT cron_jobs_missed_fire_policy_check
            CHECK (missed_fire_policy IN ('coalesce', 'catch_up'));
    END IF;
END
$$;

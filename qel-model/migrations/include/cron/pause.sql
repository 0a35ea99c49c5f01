-- Per-schedule pause: while paused_at is set the evaluator skips the schedule.
ALTER TABLE qel.cron_jobs
    ADD COLUMN IF NOT EXISTS paused_at TIMESTAMPTZ,
    ADD COLUMN IF NOT EXISTS paused_by TEXT;

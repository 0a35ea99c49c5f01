-- Let the per-key admin recompute count one queue's jobs by state without
-- scanning the tables.
CREATE INDEX IF NOT EXISTS idx_qel_jobs_hot_queue_state
    ON qel.jobs_hot (queue, state);
CREATE INDEX IF NOT EXISTS idx_qel_scheduled_jobs_queue_state
    ON qel.scheduled_jobs (queue, state);

-- Serves the dashboard's recent-completions reads per queue.
CREATE INDEX IF NOT EXISTS idx_qel_jobs_hot_completed_finalized
    ON qel.jobs_hot (finalized_at DESC, queue)
    WHERE state = 'completed' AND finalized_at IS NOT NULL;

-- Operator-owned state of a queue (its pause flag); one row per queue an
-- operator has touched. Worker-declared display metadata lives elsewhere.
CREATE TABLE IF NOT EXISTS qel.queue_meta (
    queue     TEXT PRIMARY KEY,
    paused    BOOLEAN NOT NULL DEFAULT FALSE,
    paused_at TIMESTAMPTZ,
    paused_by TEXT
);

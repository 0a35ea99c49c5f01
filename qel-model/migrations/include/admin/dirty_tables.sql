-- Keys whose cached rows may be out of date. Job writers only insert here
-- (conflict-free), so the hot path never contends on shared counter rows; a
-- key's presence is the whole signal, its first marking time its age.
CREATE TABLE IF NOT EXISTS qel.admin_dirty_queues (
    queue      TEXT PRIMARY KEY,
    touched_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS qel.admin_dirty_kinds (
    kind       TEXT PRIMARY KEY,
    touched_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

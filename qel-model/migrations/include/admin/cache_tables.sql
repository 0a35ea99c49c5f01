-- Cached answers of the dashboard's counts and name lists, describing the
-- canonical job tables only. The existence of qel.queue_state_counts also
-- tells the version logic which numbering era a database belongs to.
CREATE TABLE IF NOT EXISTS qel.queue_state_counts (
    queue            TEXT PRIMARY KEY,
    scheduled        BIGINT NOT NULL DEFAULT 0,
    available        BIGINT NOT NULL DEFAULT 0,
    running          BIGINT NOT NULL DEFAULT 0,
    completed        BIGINT NOT NULL DEFAULT 0,
    retryable        BIGINT NOT NULL DEFAULT 0,
    failed           BIGINT NOT NULL DEFAULT 0,
    cancelled        BIGINT NOT NULL DEFAULT 0,
    waiting_external BIGINT NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS qel.job_kind_catalog (
    kind      TEXT PRIMARY KEY,
    ref_count BIGINT NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS qel.job_queue_catalog (
    queue     TEXT PRIMARY KEY,
    ref_count BIGINT NOT NULL DEFAULT 0
);

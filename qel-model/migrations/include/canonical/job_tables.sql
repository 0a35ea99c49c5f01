-- Live and finished jobs are split by state: jobs waiting for a time
-- (scheduled, retryable) in qel.scheduled_jobs, all others in qel.jobs_hot.
-- Both draw ids from one sequence so an id names one job across the two.
CREATE SEQUENCE IF NOT EXISTS qel.jobs_id_seq;

CREATE TABLE IF NOT EXISTS qel.jobs_hot (
    id                   BIGINT PRIMARY KEY DEFAULT nextval('qel.jobs_id_seq'),
    kind                 TEXT NOT NULL,
    queue                TEXT NOT NULL DEFAULT 'default',
    args                 JSONB NOT NULL DEFAULT '{}',
    state                qel.job_state NOT NULL DEFAULT 'available',
    priority             SMALLINT NOT NULL DEFAULT 2,
    attempt              SMALLINT NOT NULL DEFAULT 0,
    max_attempts         SMALLINT NOT NULL DEFAULT 25,
    run_at               TIMESTAMPTZ NOT NULL DEFAULT now(),
    heartbeat_at         TIMESTAMPTZ,
    deadline_at          TIMESTAMPTZ,
    attempted_at         TIMESTAMPTZ,
    finalized_at         TIMESTAMPTZ,
    created_at           TIMESTAMPTZ NOT NULL DEFAULT now(),
    errors               JSONB[] DEFAULT '{}',
    metadata             JSONB NOT NULL DEFAULT '{}',
    tags                 TEXT[] NOT NULL DEFAULT '{}',
    unique_key           BYTEA,
    unique_states        BIT(8),
    callback_id          UUID,
    callback_timeout_at  TIMESTAMPTZ,
    callback_filter      TEXT,
    callback_on_complete TEXT,
    callback_on_fail     TEXT,
    callback_transform   TEXT,
    run_lease            BIGINT NOT NULL DEFAULT 0,
    progress             JSONB,
    CONSTRAINT jobs_hot_state_check CHECK (state NOT IN ('scheduled', 'retryable')),
    CONSTRAINT jobs_hot_priority_in_range CHECK (priority BETWEEN 1 AND 4),
    CONSTRAINT jobs_hot_max_attempts_range CHECK (max_attempts BETWEEN 1 AND 1000),
    CONSTRAINT jobs_hot_queue_name_length CHECK (length(queue) <= 200),
    CONSTRAINT jobs_hot_kind_length CHECK (length(kind) <= 200),
    CONSTRAINT jobs_hot_tags_count CHECK (cardinality(tags) <= 20)
);

CREATE TABLE IF NOT EXISTS qel.scheduled_jobs (
    id                   BIGINT PRIMARY KEY DEFAULT nextval('qel.jobs_id_seq'),
    kind                 TEXT NOT NULL,
    queue                TEXT NOT NULL DEFAULT 'default',
    args                 JSONB NOT NULL DEFAULT '{}',
    state                qel.job_state NOT NULL DEFAULT 'scheduled',
    priority             SMALLINT NOT NULL DEFAULT 2,
    attempt              SMALLINT NOT NULL DEFAULT 0,
    max_attempts         SMALLINT NOT NULL DEFAULT 25,
    run_at               TIMESTAMPTZ NOT NULL DEFAULT now(),
    heartbeat_at         TIMESTAMPTZ,
    deadline_at          TIMESTAMPTZ,
    attempted_at         TIMESTAMPTZ,
    finalized_at         TIMESTAMPTZ,
    created_at           TIMESTAMPTZ NOT NULL DEFAULT now(),
    errors               JSONB[] DEFAULT '{}',
    metadata             JSONB NOT NULL DEFAULT '{}',
    tags                 TEXT[] NOT NULL DEFAULT '{}',
    unique_key           BYTEA,
    unique_states        BIT(8),
    callback_id          UUID,
    callback_timeout_at  TIMESTAMPTZ,
    callback_filter      TEXT,
    callback_on_complete TEXT,
    callback_on_fail     TEXT,
    callback_transform   TEXT,
    run_lease            BIGINT NOT NULL DEFAULT 0,
    progress             JSONB,
    CONSTRAINT scheduled_jobs_state_check CHECK (state IN ('scheduled', 'retryable')),
    CONSTRAINT scheduled_jobs_priority_in_range CHECK (priority BETWEEN 1 AND 4),
    CONSTRAINT scheduled_jobs_max_attempts_range CHECK (max_attempts BETWEEN 1 AND 1000),
    CONSTRAINT scheduled_jobs_queue_name_length CHECK (length(queue) <= 200),
    CONSTRAINT scheduled_jobs_kind_length CHECK (length(kind) <= 200),
    CONSTRAINT scheduled_jobs_tags_count CHECK (cardinality(tags) <= 20)
);

CREATE INDEX IF NOT EXISTS idx_qel_jobs_hot_dequeue
    ON qel.jobs_hot (queue, priority, run_at, id) WHERE state = 'available';
CREATE INDEX IF NOT EXISTS idx_qel_jobs_hot_heartbeat
    ON qel.jobs_hot (heartbeat_at) WHERE state = 'running';
CREATE INDEX IF NOT EXISTS idx_qel_jobs_hot_deadline
    ON qel.jobs_hot (deadline_at) WHERE state = 'running' AND deadline_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_qel_jobs_hot_kind_state
    ON qel.jobs_hot (kind, state);
-- A callback id identifies at most one hot job; waiting jobs are always hot.
CREATE UNIQUE INDEX IF NOT EXISTS idx_qel_jobs_hot_callback_id
    ON qel.jobs_hot (callback_id) WHERE callback_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_qel_jobs_hot_callback_timeout
    ON qel.jobs_hot (callback_timeout_at)
    WHERE state = 'waiting_external' AND callback_timeout_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_qel_jobs_hot_created_at
    ON qel.jobs_hot USING brin (created_at) WITH (pages_per_range = 32);
CREATE INDEX IF NOT EXISTS idx_qel_jobs_hot_tags
    ON qel.jobs_hot USING gin (tags) WHERE tags IS NOT NULL AND tags != '{}';

CREATE INDEX IF NOT EXISTS idx_qel_scheduled_jobs_run_at_scheduled
    ON qel.scheduled_jobs (run_at, id, queue) WHERE state = 'scheduled';
CREATE INDEX IF NOT EXISTS idx_qel_scheduled_jobs_run_at_retryable
    ON qel.scheduled_jobs (run_at, id, queue) WHERE state = 'retryable';
CREATE INDEX IF NOT EXISTS idx_qel_scheduled_jobs_kind_state
    ON qel.scheduled_jobs (kind, state);
CREATE INDEX IF NOT EXISTS idx_qel_scheduled_jobs_created_at
    ON qel.scheduled_jobs USING brin (created_at) WITH (pages_per_range = 32);
CREATE INDEX IF NOT EXISTS idx_qel_scheduled_jobs_tags
    ON qel.scheduled_jobs USING gin (tags) WHERE tags IS NOT NULL AND tags != '{}';

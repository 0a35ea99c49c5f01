-- Cron schedules. Evaluated and fired by the worker runtimes; this program
-- lists, removes, pauses, resumes and triggers them.
CREATE TABLE IF NOT EXISTS qel.cron_jobs (
    name               TEXT PRIMARY KEY,
    cron_expr          TEXT NOT NULL,
    timezone           TEXT NOT NULL DEFAULT 'UTC',
    kind               TEXT NOT NULL,
    queue              TEXT NOT NULL DEFAULT 'default',
    args               JSONB NOT NULL DEFAULT '{}',
    priority           SMALLINT NOT NULL DEFAULT 2,
    max_attempts       SMALLINT NOT NULL DEFAULT 25,
    tags               TEXT[] NOT NULL DEFAULT '{}',
    metadata           JSONB NOT NULL DEFAULT '{}',
    missed_fire_policy TEXT NOT NULL DEFAULT 'coalesce'
        CONSTRAINT cron_jobs_missed_fire_policy_check
        CHECK (missed_fire_policy IN ('coalesce', 'catch_up')),
    last_enqueued_at   TIMESTAMPTZ,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at         TIMESTAMPTZ NOT NULL DEFAULT now()
);

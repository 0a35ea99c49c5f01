-- Display metadata that worker code declares for its queues and job kinds,
-- kept apart from the operator-owned qel.queue_meta. Each worker also reports
-- the hash of every descriptor it declares, so the overviews can spot two
-- live workers that disagree.
CREATE TABLE IF NOT EXISTS qel.queue_descriptors (
    queue            TEXT PRIMARY KEY,
    display_name     TEXT,
    description      TEXT,
    owner            TEXT,
    docs_url         TEXT,
    tags             TEXT[] NOT NULL DEFAULT '{}',
    extra            JSONB NOT NULL DEFAULT '{}',
    descriptor_hash  TEXT NOT NULL,
    sync_interval_ms BIGINT NOT NULL DEFAULT 10000,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_seen_at     TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS qel.job_kind_descriptors (
    kind             TEXT PRIMARY KEY,
    display_name     TEXT,
    description      TEXT,
    owner            TEXT,
    docs_url         TEXT,
    tags             TEXT[] NOT NULL DEFAULT '{}',
    extra            JSONB NOT NULL DEFAULT '{}',
    descriptor_hash  TEXT NOT NULL,
    sync_interval_ms BIGINT NOT NULL DEFAULT 10000,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_seen_at     TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- The same checks on both tables, named after the table; each added only when
-- no constraint of that name exists yet.
DO $$
DECLARE
    tbl  TEXT;
    key  TEXT;
    chk  RECORD;
BEGIN
    FOREACH tbl IN ARRAY ARRAY['queue_descriptors', 'job_kind_descriptors'] LOOP
        key := CASE tbl WHEN 'queue_descriptors' THEN 'queue' ELSE 'kind' END;
        FOR chk IN
            SELECT * FROM (VALUES
                (key || '_nonempty',  format('length(%I) > 0', key)),
                (key || '_length',    format('length(%I) <= 200', key)),
                ('display_length',    'display_name IS NULL OR length(display_name) <= 200'),
                ('description_len',   'description IS NULL OR length(description) <= 2000'),
                ('owner_length',      'owner IS NULL OR length(owner) <= 200'),
                ('docs_url_length',   'docs_url IS NULL OR length(docs_url) <= 2048'),
                ('tags_count',        'cardinality(tags) <= 20'),
                ('hash_nonempty',     'length(descriptor_hash) > 0'),
                ('hash_length',       'length(descriptor_hash) <= 128'),
                ('sync_interval_ms',  'sync_interval_ms > 0')
            ) AS c (suffix, condition)
        LOOP
            IF NOT EXISTS (SELECT 1 FROM pg_constraint
                           WHERE conname = tbl || '_' || chk.suffix) THEN
                EXECUTE format('ALTER TABLE qel.%I ADD CONSTRAINT %I CHECK (%s)',
                               tbl, tbl || '_' || chk.suffix, chk.condition);
            END IF;
        END LOOP;
    END LOOP;
END
$$;

ALTER TABLE qel.runtime_instances
    ADD COLUMN IF NOT EXISTS queue_descriptor_hashes JSONB NOT NULL DEFAULT '{}'::jsonb,
    ADD COLUMN IF NOT EXISTS job_kind_descriptor_hashes JSONB NOT NULL DEFAULT '{}'::jsonb;

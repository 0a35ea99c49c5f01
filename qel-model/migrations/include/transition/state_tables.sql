-- Which storage engine holds live jobs. One row, guarded by its key, carries
-- the state machine; every transition function locks it before it reads.
CREATE TABLE IF NOT EXISTS qel.storage_transition_state (
    singleton        BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (singleton),
    current_engine   TEXT NOT NULL CHECK (btrim(current_engine) <> ''),
    prepared_engine  TEXT,
    state            TEXT NOT NULL
                     CHECK (state IN ('canonical', 'prepared', 'mixed_transition', 'active')),
    transition_epoch BIGINT NOT NULL DEFAULT 0,
    details          JSONB NOT NULL DEFAULT '{}',
    entered_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    finalized_at     TIMESTAMPTZ,
    CHECK (state NOT IN ('prepared', 'mixed_transition') OR prepared_engine IS NOT NULL)
);

-- A lost row reads as the canonical engine; putting it back here lets the
-- transition functions work again instead of failing on every call.
INSERT INTO qel.storage_transition_state
    (singleton, current_engine, prepared_engine, state, transition_epoch,
     details, entered_at, updated_at, finalized_at)
VALUES (TRUE, 'canonical', NULL, 'canonical', 0, '{}', now(), now(), NULL)
ON CONFLICT (singleton) DO NOTHING;

-- Routing marker read by program code: present from the entry into the mixed
-- transition (or an automatic finalize) on, naming the substrate schema.
CREATE TABLE IF NOT EXISTS qel.runtime_storage_backends (
    backend     TEXT PRIMARY KEY,
    schema_name TEXT NOT NULL,
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

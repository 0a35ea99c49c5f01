-- The role an operator gave a worker for the storage transition.
ALTER TABLE qel.runtime_instances
    ADD COLUMN IF NOT EXISTS transition_role TEXT NOT NULL DEFAULT 'auto';

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'chk_qel_runtime_instances_transition_role') THEN
        ALTER TABLE qel.runtime_instances
            ADD CONSTRAINT chk_qel_runtime_instances_transition_role
            CHECK (transition_role IN ('auto', 'canonical_drain', 'queue_storage_target'));
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS idx_qel_runtime_instances_transition_role
    ON qel.runtime_instances (transition_role, last_seen_at);

-- Which storage engine a worker can execute; the storage-transition gates
-- read it. Workers that predate the column are canonical-only.
ALTER TABLE qel.runtime_instances
    ADD COLUMN IF NOT EXISTS storage_capability TEXT NOT NULL DEFAULT 'canonical';

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'chk_qel_runtime_instances_storage_capability'
                     AND conrelid = 'qel.runtime_instances'::regclass) THEN
        ALTER TABLE qel.runtime_instances
            ADD CONSTRAINT chk_qel_runtime_instances_storage_capability
            CHECK (storage_capability IN ('canonical', 'canonical_drain_only', 'queue_storage'));
    END IF;
END
$$;

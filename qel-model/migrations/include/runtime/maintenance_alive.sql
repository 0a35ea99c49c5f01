-- Older workers do not report their maintenance loop; they read as not alive.
ALTER TABLE qel.runtime_instances
    ADD COLUMN IF NOT EXISTS maintenance_alive BOOLEAN NOT NULL DEFAULT FALSE;

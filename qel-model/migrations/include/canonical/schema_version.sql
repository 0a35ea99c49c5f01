-- The schema and the ledger of applied versions. Every version text records
-- itself here, so this must exist before anything else runs.
CREATE SCHEMA IF NOT EXISTS qel;

CREATE TABLE IF NOT EXISTS qel.schema_version (
    version     INT PRIMARY KEY,
    description TEXT NOT NULL,
    applied_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

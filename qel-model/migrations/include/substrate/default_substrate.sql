-- The default substrate lives in the qel schema itself. Shapes older than
-- receipts are cleaned up around the installer in one block, so that the
-- clean-up, the install and the copy-back all run under one install lock.
DO $default_substrate$
DECLARE
    v_open_rows BIGINT;
    v_claims_kind "char";
    v_closures_kind "char";
    v_legacy_slot INT;
BEGIN
    PERFORM pg_advisory_xact_lock(hashtextextended('qel.queue_storage.install:qel', 0));

    -- Nothing reads or writes open_receipt_claims any more; rows left in it
    -- are claims that would silently be lost, so they stop the migration.
    IF EXISTS (SELECT 1 FROM pg_class AS c JOIN pg_namespace AS n ON n.oid = c.relnamespace
               WHERE n.nspname = 'qel' AND c.relname = 'open_receipt_claims') THEN
        SELECT count(*)::bigint INTO v_open_rows FROM qel.open_receipt_claims;
        IF v_open_rows > 0 THEN
            RAISE EXCEPTION 'qel.open_receipt_claims has % rows but the runtime no longer reads or writes this table', v_open_rows
                USING ERRCODE = '22023',
                      HINT = 'Run the ADR-023 reverse migration (recreate from lease_claims minus durable closure evidence) to drain it, then re-run qel migrate.';
        END IF;
        DROP TABLE IF EXISTS qel.open_receipt_claims CASCADE;
    END IF;

    -- Plain claim tables of the first shape are moved aside; the installer
    -- creates the partitioned ones and their rows are copied back below.
    SELECT c.relkind INTO v_claims_kind
    FROM pg_class AS c JOIN pg_namespace AS n ON n.oid = c.relnamespace
    WHERE n.nspname = 'qel' AND c.relname = 'lease_claims';
    SELECT c.relkind INTO v_closures_kind
    FROM pg_class AS c JOIN pg_namespace AS n ON n.oid = c.relnamespace
    WHERE n.nspname = 'qel' AND c.relname = 'lease_claim_closures';
    IF v_claims_kind = 'r' THEN
        ALTER TABLE qel.lease_claims RENAME TO lease_claims_legacy;
    END IF;
    IF v_closures_kind = 'r' THEN
        ALTER TABLE qel.lease_claim_closures RENAME TO lease_claim_closures_legacy;
    END IF;

    IF to_regclass('qel.queue_count_snapshots') IS NOT NULL THEN
        DROP TABLE IF EXISTS qel.queue_count_snapshots;
    END IF;

    PERFORM qel.install_queue_storage_substrate('qel');

    IF to_regclass('qel.lease_claims_legacy') IS NOT NULL
       OR to_regclass('qel.lease_claim_closures_legacy') IS NOT NULL THEN
        -- The old rows carry no claim slot; they all go to the current one.
        SELECT current_slot INTO v_legacy_slot FROM qel.claim_ring_state WHERE singleton;

        IF to_regclass('qel.lease_claims_legacy') IS NOT NULL THEN
            ALTER TABLE qel.lease_claims_legacy ADD COLUMN IF NOT EXISTS enqueue_shard SMALLINT NOT NULL DEFAULT 0;
            ALTER TABLE qel.lease_claims_legacy ADD COLUMN IF NOT EXISTS deadline_at TIMESTAMPTZ;
            -- A claim closed by its own fence must stay closed: reopened, it
            -- would be rescued and its finished attempt run again.
            ALTER TABLE qel.lease_claims_legacy ADD COLUMN IF NOT EXISTS closed_at TIMESTAMPTZ;
            INSERT INTO qel.lease_claims
                (claim_slot, job_id, run_lease, ready_slot, ready_generation, queue, priority, attempt,
                 max_attempts, lane_seq, enqueue_shard, claimed_at, materialized_at, deadline_at, closed_at)
            SELECT v_legacy_slot, l.job_id, l.run_lease, l.ready_slot, l.ready_generation, l.queue, l.priority,
                   l.attempt, l.max_attempts, l.lane_seq, l.enqueue_shard, l.claimed_at, l.materialized_at,
                   l.deadline_at, l.closed_at
            FROM qel.lease_claims_legacy AS l
            ON CONFLICT (claim_slot, job_id, run_lease) DO NOTHING;
            DROP TABLE qel.lease_claims_legacy;
        END IF;

        IF to_regclass('qel.lease_claim_closures_legacy') IS NOT NULL THEN
            INSERT INTO qel.lease_claim_closures (claim_slot, job_id, run_lease, outcome, closed_at)
            SELECT v_legacy_slot, l.job_id, l.run_lease, l.outcome, l.closed_at
            FROM qel.lease_claim_closures_legacy AS l
            ON CONFLICT (claim_slot, job_id, run_lease) DO NOTHING;
            DROP TABLE qel.lease_claim_closures_legacy;
        END IF;
    END IF;
END
$default_substrate$;

-- Lanes gain an enqueue shard: the lane tables of every registered substrate
-- get the column and a primary key that includes it.
DO $shard_lane_tables$
DECLARE
    v_schema TEXT;
    v_state TEXT;
    v_entry TEXT[];
    v_rel REGCLASS;
    v_pk TEXT;
BEGIN
    IF to_regclass('qel.runtime_storage_backends') IS NULL THEN
        RETURN;
    END IF;

    -- While both engines may read the heads, their primary key must not
    -- change under them.
    IF to_regclass('qel.storage_transition_state') IS NOT NULL THEN
        SELECT t.state INTO v_state FROM qel.storage_transition_state AS t WHERE t.singleton;
    END IF;
    FOR v_schema IN
        SELECT DISTINCT b.schema_name FROM qel.runtime_storage_backends AS b
        WHERE b.schema_name IS NOT NULL ORDER BY 1
    LOOP
        v_rel := to_regclass(format('%I.queue_enqueue_heads', v_schema));
        IF v_rel IS NOT NULL
           AND NOT EXISTS (SELECT 1 FROM pg_attribute
                           WHERE attrelid = v_rel AND attname = 'enqueue_shard' AND NOT attisdropped)
           AND v_state = 'mixed_transition' THEN
            RAISE EXCEPTION 'v017 cannot reshape queue_enqueue_heads PK while storage_transition_state=mixed_transition (schema=%); finalize or abort the transition first', v_schema
                USING ERRCODE = '55000';
        END IF;
    END LOOP;

    FOR v_schema IN
        SELECT DISTINCT b.schema_name FROM qel.runtime_storage_backends AS b
        WHERE b.schema_name IS NOT NULL ORDER BY 1
    LOOP
        FOREACH v_entry SLICE 1 IN ARRAY ARRAY[
            ['queue_enqueue_heads', 'queue, priority, enqueue_shard'],
            ['queue_claim_heads', 'queue, priority, enqueue_shard'],
            ['ready_entries', 'ready_slot, queue, priority, enqueue_shard, lane_seq'],
            ['done_entries', 'ready_slot, queue, priority, enqueue_shard, lane_seq'],
            ['leases', 'lease_slot, queue, priority, enqueue_shard, lane_seq']
        ] LOOP
            v_rel := to_regclass(format('%I.%I', v_schema, v_entry[1]));
            CONTINUE WHEN v_rel IS NULL
                OR EXISTS (SELECT 1 FROM pg_attribute
                           WHERE attrelid = v_rel AND attname = 'enqueue_shard' AND NOT attisdropped);
            SELECT c.conname INTO v_pk FROM pg_constraint AS c WHERE c.conrelid = v_rel AND c.contype = 'p';
            IF v_entry[1] IN ('queue_enqueue_heads', 'queue_claim_heads') THEN
                EXECUTE format('ALTER TABLE %I.%I ADD COLUMN IF NOT EXISTS enqueue_shard SMALLINT NOT NULL DEFAULT 0',
                    v_schema, v_entry[1]);
                IF v_pk IS NOT NULL THEN
                    EXECUTE format('ALTER TABLE %I.%I DROP CONSTRAINT %I', v_schema, v_entry[1], v_pk);
                END IF;
            ELSE
                -- A partitioned parent's key spans its partitions; it goes
                -- before the column that the new key needs.
                IF v_pk IS NOT NULL THEN
                    EXECUTE format('ALTER TABLE %I.%I DROP CONSTRAINT %I', v_schema, v_entry[1], v_pk);
                END IF;
                EXECUTE format('ALTER TABLE %I.%I ADD COLUMN IF NOT EXISTS enqueue_shard SMALLINT NOT NULL DEFAULT 0',
                    v_schema, v_entry[1]);
            END IF;
            EXECUTE format('ALTER TABLE %I.%I ADD PRIMARY KEY (%s)', v_schema, v_entry[1], v_entry[2]);
        END LOOP;

        v_rel := to_regclass(format('%I.lease_claims', v_schema));
        IF v_rel IS NOT NULL
           AND NOT EXISTS (SELECT 1 FROM pg_attribute
                           WHERE attrelid = v_rel AND attname = 'enqueue_shard' AND NOT attisdropped) THEN
            EXECUTE format('ALTER TABLE %I.lease_claims ADD COLUMN IF NOT EXISTS enqueue_shard SMALLINT NOT NULL DEFAULT 0',
                v_schema);
        END IF;
    END LOOP;
END
$shard_lane_tables$;

-- Brings every installed substrate up to the current shape; counts that were
-- trusted before the refresh stay trusted even where the installer cleared
-- the marker.
DO $refresh_substrates_keep_trust$
DECLARE
    v_schema TEXT;
    v_queue_slots INT;
    v_lease_slots INT;
    v_claim_slots INT;
    v_receipts BOOLEAN;
    v_was_trusted BOOLEAN;
BEGIN
    -- Every schema that carries the claim allocator is a substrate; tables of
    -- the same names elsewhere are none of ours.
    FOR v_schema IN
        SELECT n.nspname
        FROM pg_namespace AS n
        WHERE CASE WHEN EXISTS (SELECT 1 FROM pg_proc AS p
                                WHERE p.pronamespace = n.oid AND p.proname = 'claim_ready_runtime')
                   THEN to_regprocedure(format('%I.claim_ready_runtime(text,bigint,double precision,double precision)',
                                               n.nspname)) IS NOT NULL
                   ELSE FALSE END
        ORDER BY n.nspname
    LOOP
        CONTINUE WHEN to_regclass(format('%I.queue_ring_state', v_schema)) IS NULL
                   OR to_regclass(format('%I.lease_ring_state', v_schema)) IS NULL
                   OR to_regclass(format('%I.claim_ring_state', v_schema)) IS NULL;
        CONTINUE WHEN (SELECT count(*) FROM pg_attribute
                       WHERE attrelid IN (format('%I.queue_ring_state', v_schema)::regclass,
                                          format('%I.lease_ring_state', v_schema)::regclass,
                                          format('%I.claim_ring_state', v_schema)::regclass)
                         AND attname = 'slot_count' AND NOT attisdropped) < 3;
        -- A substrate keeps the slot counts of its first install.
        EXECUTE format($sql$
            SELECT (SELECT slot_count FROM %1$I.queue_ring_state WHERE singleton),
                   (SELECT slot_count FROM %1$I.lease_ring_state WHERE singleton),
                   (SELECT slot_count FROM %1$I.claim_ring_state WHERE singleton)$sql$, v_schema)
            INTO v_queue_slots, v_lease_slots, v_claim_slots;
        CONTINUE WHEN v_queue_slots IS NULL OR v_lease_slots IS NULL OR v_claim_slots IS NULL;
        -- ... and its claim mode: a receipts-mode allocator writes lease_claims.
        v_receipts := v_schema = 'qel'
            OR position(format('INSERT INTO %I.lease_claims', v_schema) IN
                        pg_get_functiondef(to_regprocedure(format(
                            '%I.claim_ready_runtime(text,bigint,double precision,double precision)', v_schema)))) > 0;
        v_was_trusted := FALSE;
        IF EXISTS (SELECT 1 FROM pg_attribute
                   WHERE attrelid = format('%I.queue_ring_state', v_schema)::regclass
                     AND attname = 'terminal_counter_trusted_at' AND NOT attisdropped) THEN
            EXECUTE format('SELECT terminal_counter_trusted_at IS NOT NULL FROM %I.queue_ring_state WHERE singleton', v_schema)
                INTO v_was_trusted;
            v_was_trusted := COALESCE(v_was_trusted, FALSE);
        END IF;
        PERFORM qel.install_queue_storage_substrate(v_schema, v_queue_slots, v_lease_slots, v_claim_slots, v_receipts);
        IF v_was_trusted THEN
            EXECUTE format('UPDATE %I.queue_ring_state SET terminal_counter_trusted_at = COALESCE(terminal_counter_trusted_at, now()) WHERE singleton', v_schema);
        END IF;
    END LOOP;
END
$refresh_substrates_keep_trust$;

-- Failed-job metrics count failed terminal rows per queue; substrates
-- installed before that index existed get it on every done partition.
DO $failed_done_entry_indexes$
DECLARE
    v_schema TEXT;
    v_slot_count INT;
    v_part REGCLASS;
    v_index TEXT;
BEGIN
    FOR v_schema IN
        SELECT n.nspname
        FROM pg_namespace AS n
        WHERE to_regclass(format('%I.queue_ring_state', n.nspname)) IS NOT NULL
          AND to_regclass(format('%I.done_entries', n.nspname)) IS NOT NULL
          AND CASE WHEN EXISTS (SELECT 1 FROM pg_proc AS p
                                WHERE p.pronamespace = n.oid AND p.proname = 'claim_ready_runtime')
                   THEN to_regprocedure(format('%I.claim_ready_runtime(text,bigint,double precision,double precision)',
                                               n.nspname)) IS NOT NULL
                   ELSE FALSE END
        ORDER BY n.nspname
    LOOP
        CONTINUE WHEN NOT EXISTS (SELECT 1 FROM pg_attribute
                                  WHERE attrelid = format('%I.queue_ring_state', v_schema)::regclass
                                    AND attname = 'slot_count' AND NOT attisdropped);
        EXECUTE format('SELECT slot_count FROM %I.queue_ring_state WHERE singleton', v_schema) INTO v_slot_count;
        CONTINUE WHEN v_slot_count IS NULL OR v_slot_count <= 0;
        FOR v_slot IN 0 .. v_slot_count - 1 LOOP
            v_part := to_regclass(format('%I.%I', v_schema, 'done_entries_' || v_slot));
            CONTINUE WHEN v_part IS NULL
                OR NOT EXISTS (SELECT 1 FROM pg_attribute
                               WHERE attrelid = v_part AND attname = 'state' AND NOT attisdropped);
            v_index := format('idx_%s_done_%s_failed_queue', v_schema, v_slot);
            IF to_regclass(format('%I.%I', v_schema, v_index)) IS NULL THEN
                EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.%I (queue) WHERE state = ''failed''',
                    v_index, v_schema, 'done_entries_' || v_slot);
            END IF;
        END LOOP;
    END LOOP;
END
$failed_done_entry_indexes$;

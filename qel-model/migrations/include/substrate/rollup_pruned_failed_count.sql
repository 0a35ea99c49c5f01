-- The failed-row retention floor keeps a total of what it dropped, per
-- queue and priority, in every installed substrate.
DO $rollup_pruned_failed_count$
DECLARE
    v_schema TEXT;
BEGIN
    FOR v_schema IN
        SELECT n.nspname
        FROM pg_namespace AS n
        WHERE to_regclass(format('%I.queue_ring_state', n.nspname)) IS NOT NULL
          AND to_regclass(format('%I.queue_terminal_rollups', n.nspname)) IS NOT NULL
          AND CASE WHEN EXISTS (SELECT 1 FROM pg_proc AS p
                                WHERE p.pronamespace = n.oid AND p.proname = 'claim_ready_runtime')
                   THEN to_regprocedure(format('%I.claim_ready_runtime(text,bigint,double precision,double precision)',
                                               n.nspname)) IS NOT NULL
                   ELSE FALSE END
        ORDER BY n.nspname
    LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_attribute
                       WHERE attrelid = format('%I.queue_terminal_rollups', v_schema)::regclass
                         AND attname = 'pruned_failed_count' AND NOT attisdropped) THEN
            EXECUTE format('ALTER TABLE %I.queue_terminal_rollups ADD COLUMN IF NOT EXISTS pruned_failed_count BIGINT NOT NULL DEFAULT 0',
                v_schema);
        END IF;
    END LOOP;
END
$rollup_pruned_failed_count$;

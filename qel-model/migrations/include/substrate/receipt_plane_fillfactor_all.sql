-- Leases and claims are updated in place by heartbeats and closures; every
-- installed substrate gets the lower fillfactor on their partitions.
DO $receipt_plane_fillfactor_all$
DECLARE
    v_schema TEXT;
BEGIN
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
        PERFORM qel.apply_receipt_plane_fillfactor(v_schema);
    END LOOP;
END
$receipt_plane_fillfactor_all$;

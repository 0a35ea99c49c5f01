-- Heartbeats no longer scan leases by (state, heartbeat_at); the index only
-- slowed every heartbeat down.
DO $drop_lease_state_hb_indexes$
DECLARE
    r RECORD;
BEGIN
    FOR r IN
        SELECT n.nspname AS schema_name, c.relname AS child
        FROM pg_namespace AS n
        JOIN pg_class AS p ON p.relnamespace = n.oid AND p.relname = 'leases'
        JOIN pg_inherits AS i ON i.inhparent = p.oid
        JOIN pg_class AS c ON c.oid = i.inhrelid AND c.relnamespace = n.oid AND c.relkind = 'r'
        WHERE c.relname ~ '^leases_[0-9]+$'
          AND CASE WHEN EXISTS (SELECT 1 FROM pg_proc AS pr
                                WHERE pr.pronamespace = n.oid AND pr.proname = 'claim_ready_runtime')
                   THEN to_regprocedure(format('%I.claim_ready_runtime(text,bigint,double precision,double precision)',
                                               n.nspname)) IS NOT NULL
                   ELSE FALSE END
        ORDER BY n.nspname, c.relname
    LOOP
        IF to_regclass(format('%I.%I', r.schema_name,
                              format('idx_%s_leases_%s_state_hb', r.schema_name, substr(r.child, 8)))) IS NOT NULL THEN
            EXECUTE format('DROP INDEX IF EXISTS %I.%I', r.schema_name,
                format('idx_%s_leases_%s_state_hb', r.schema_name, substr(r.child, 8)));
        END IF;
    END LOOP;
END
$drop_lease_state_hb_indexes$;

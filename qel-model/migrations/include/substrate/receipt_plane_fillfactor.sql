-- Lower fillfactor on the hot receipt plane: leases and lease_claims rows are
-- updated in place (materialization, heartbeats, closure fences), and free
-- room in their pages keeps those updates on the page. Only new pages benefit.
--
-- Callable by anyone (it runs with the caller's rights, so only the tables'
-- owner can actually change them). It touches a schema only when that schema
-- is a substrate, so same-named tables elsewhere are left alone.
CREATE OR REPLACE FUNCTION qel.apply_receipt_plane_fillfactor(p_schema TEXT)
RETURNS VOID
LANGUAGE plpgsql
SECURITY INVOKER
SET search_path = pg_catalog, qel
AS $$
DECLARE
    v_leases REGCLASS;
    v_lease_claims REGCLASS;
    v_child RECORD;
BEGIN
    IF p_schema IS NULL THEN
        RETURN;
    END IF;
    v_leases := to_regclass(format('%I.%I', p_schema, 'leases'));
    v_lease_claims := to_regclass(format('%I.%I', p_schema, 'lease_claims'));
    IF v_leases IS NULL
       OR v_lease_claims IS NULL
       OR to_regprocedure(format('%I.claim_ready_runtime(text,bigint,double precision,double precision)',
                                 p_schema)) IS NULL THEN
        RETURN;
    END IF;

    FOR v_child IN
        SELECT child_ns.nspname AS schema_name, child.relname AS table_name
          FROM pg_inherits AS inh
          JOIN pg_class AS child ON child.oid = inh.inhrelid
          JOIN pg_namespace AS child_ns ON child_ns.oid = child.relnamespace
         WHERE inh.inhparent IN (v_leases, v_lease_claims)
         ORDER BY child_ns.nspname, child.relname
    LOOP
        EXECUTE format(
            'ALTER TABLE %I.%I SET (fillfactor = 50, autovacuum_vacuum_scale_factor = 0.0, '
            'autovacuum_vacuum_threshold = 200, autovacuum_vacuum_cost_limit = 2000, '
            'autovacuum_vacuum_cost_delay = 2)',
            v_child.schema_name, v_child.table_name);
    END LOOP;
END;
$$;

GRANT EXECUTE ON FUNCTION qel.apply_receipt_plane_fillfactor(TEXT) TO PUBLIC;

-- qel.apply_receipt_plane_fillfactor: tunes the lease and receipt partitions
-- of a substrate, and of nothing else.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(11);

CREATE FUNCTION pg_temp.partition_options(p_schema TEXT)
RETURNS SETOF TEXT LANGUAGE sql AS $$
    SELECT child.relname || ' ' || COALESCE(NULLIF(array_to_string(
               ARRAY(SELECT o FROM unnest(child.reloptions) AS o ORDER BY o), ','), ''), '-')
      FROM pg_inherits AS inh
      JOIN pg_class AS child ON child.oid = inh.inhrelid
      JOIN pg_class AS parent ON parent.oid = inh.inhparent
      JOIN pg_namespace AS ns ON ns.oid = parent.relnamespace
     WHERE ns.nspname = p_schema AND parent.relname IN ('leases', 'lease_claims')
     ORDER BY child.relname
$$;
CREATE FUNCTION pg_temp.reset_options(p_schema TEXT)
RETURNS VOID LANGUAGE plpgsql AS $$
DECLARE
    v_child TEXT;
BEGIN
    FOR v_child IN
        SELECT child.relname FROM pg_inherits AS inh
          JOIN pg_class AS child ON child.oid = inh.inhrelid
          JOIN pg_class AS parent ON parent.oid = inh.inhparent
          JOIN pg_namespace AS ns ON ns.oid = parent.relnamespace
         WHERE ns.nspname = p_schema AND parent.relname IN ('leases', 'lease_claims')
    LOOP
        EXECUTE format('ALTER TABLE %I.%I RESET (fillfactor, autovacuum_vacuum_scale_factor, '
                       'autovacuum_vacuum_threshold, autovacuum_vacuum_cost_limit, autovacuum_vacuum_cost_delay)',
                       p_schema, v_child);
    END LOOP;
END;
$$;
CREATE FUNCTION pg_temp.tuned(p_children TEXT[])
RETURNS SETOF TEXT LANGUAGE sql AS $$
    SELECT child || ' autovacuum_vacuum_cost_delay=2,autovacuum_vacuum_cost_limit=2000,'
                 || 'autovacuum_vacuum_scale_factor=0.0,autovacuum_vacuum_threshold=200,fillfactor=50'
      FROM unnest(p_children) AS child
$$;

-- The default substrate and a custom one.
SELECT pg_temp.reset_options('qel');
SELECT qel.apply_receipt_plane_fillfactor('qel');
SELECT results_eq(
    $$SELECT * FROM pg_temp.partition_options('qel')$$,
    $$SELECT * FROM pg_temp.tuned(ARRAY[
        'lease_claims_0', 'lease_claims_1', 'lease_claims_2', 'lease_claims_3',
        'lease_claims_4', 'lease_claims_5', 'lease_claims_6', 'lease_claims_7',
        'leases_0', 'leases_1', 'leases_2', 'leases_3', 'leases_4', 'leases_5', 'leases_6', 'leases_7'])$$,
    'every lease and receipt partition of the default substrate is tuned');
SELECT is((SELECT reloptions FROM pg_class WHERE oid = 'qel.leases'::regclass), NULL,
          'the partitioned parent itself is left alone');

SELECT qel.install_queue_storage_substrate('qel_ff', 4, 2, 2, FALSE);
SELECT pg_temp.reset_options('qel_ff');
SELECT qel.apply_receipt_plane_fillfactor('qel_ff');
SELECT results_eq(
    $$SELECT * FROM pg_temp.partition_options('qel_ff')$$,
    $$SELECT * FROM pg_temp.tuned(ARRAY['lease_claims_0', 'lease_claims_1', 'leases_0', 'leases_1'])$$,
    'a custom substrate is tuned for its own slot counts');

-- Look-alikes are not substrates and stay untouched.
CREATE SCHEMA lookalike;
CREATE TABLE lookalike.leases (lease_slot INT) PARTITION BY LIST (lease_slot);
CREATE TABLE lookalike.leases_0 PARTITION OF lookalike.leases FOR VALUES IN (0);
CREATE TABLE lookalike.lease_claims (claim_slot INT) PARTITION BY LIST (claim_slot);
CREATE TABLE lookalike.lease_claims_0 PARTITION OF lookalike.lease_claims FOR VALUES IN (0);
SELECT qel.apply_receipt_plane_fillfactor('lookalike');
SELECT results_eq($$SELECT * FROM pg_temp.partition_options('lookalike')$$,
                  $$VALUES ('lease_claims_0 -'), ('leases_0 -')$$,
                  'tables named leases and lease_claims without the substrate marker are left alone');
CREATE FUNCTION lookalike.claim_ready_runtime(p_queue TEXT) RETURNS VOID LANGUAGE sql AS 'SELECT';
SELECT qel.apply_receipt_plane_fillfactor('lookalike');
SELECT results_eq($$SELECT * FROM pg_temp.partition_options('lookalike')$$,
                  $$VALUES ('lease_claims_0 -'), ('leases_0 -')$$,
                  'a claim_ready_runtime of another signature is no marker');

CREATE TABLE qel_test_victim (id INT);
SELECT lives_ok($$SELECT qel.apply_receipt_plane_fillfactor(NULL)$$, 'a NULL schema does nothing');
SELECT lives_ok($$SELECT qel.apply_receipt_plane_fillfactor('no_such_schema')$$, 'a missing schema does nothing');
SELECT lives_ok($$SELECT qel.apply_receipt_plane_fillfactor('qel"; DROP TABLE qel_test_victim; --')$$,
                'a name carrying SQL is only ever a name');
SELECT has_table('qel_test_victim', 'and nothing of it ran');

-- Anyone may call it, but it runs with the caller's rights.
CREATE ROLE qel_test_fillfactor_caller NOLOGIN;
GRANT USAGE ON SCHEMA qel TO qel_test_fillfactor_caller;
SELECT ok(has_function_privilege('qel_test_fillfactor_caller', 'qel.apply_receipt_plane_fillfactor(text)', 'EXECUTE'),
          'every role may execute it');
SET LOCAL ROLE qel_test_fillfactor_caller;
SELECT throws_ok($$SELECT qel.apply_receipt_plane_fillfactor('qel')$$, '42501', NULL,
                 'a role that does not own the tables cannot change them through it');
RESET ROLE;

SELECT * FROM finish();
ROLLBACK;

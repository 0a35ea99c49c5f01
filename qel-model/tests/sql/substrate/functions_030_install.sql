-- The builders of substrate functions: argument checks, idempotent
-- reinstalls, replacement of an older claim function, the claim-mode marker
-- text, fixed search paths, and schemas whose names need quoting.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(20);
\ir ../fixtures/worker.sql

-- Bad arguments.
SELECT throws_ok($$SELECT qel.install_queue_storage_lane_functions(NULL)$$, '22023', NULL,
                 'the lane functions refuse a NULL schema');
SELECT throws_ok($$SELECT qel.install_queue_storage_lane_functions('9abc')$$, '22023', NULL,
                 'the lane functions refuse a schema name starting with a digit');
SELECT throws_ok($$SELECT qel.install_queue_storage_claim_function('Qel; DROP SCHEMA qel', TRUE)$$, '22023', NULL,
                 'the claim function refuses a schema name outside the identifier rule');
SELECT throws_ok($$SELECT qel.install_queue_storage_claim_function('qel', NULL)$$, '22023',
                 'install_queue_storage_claim_function: lease_claim_receipts must not be NULL',
                 'the claim function refuses a NULL claim mode');

-- Reinstalling replaces in place.
CREATE TEMP TABLE before AS
    SELECT p.proname, p.oid FROM pg_proc AS p WHERE p.pronamespace = 'qel'::regnamespace
       AND p.proname IN ('claim_ready_runtime', 'set_sequence_next', 'reserve_enqueue_seq');
SELECT qel.install_queue_storage_lane_functions('qel');
SELECT qel.install_queue_storage_claim_function('qel', TRUE);
SELECT results_eq(
    $$SELECT p.proname::text COLLATE "default", p.oid FROM pg_proc AS p WHERE p.pronamespace = 'qel'::regnamespace
         AND p.proname IN ('claim_ready_runtime', 'set_sequence_next', 'reserve_enqueue_seq') ORDER BY 1$$,
    $$SELECT proname::text COLLATE "default", oid FROM before ORDER BY 1$$,
    'a reinstall keeps the functions, the claim function included');
SELECT results_eq(
    $$SELECT tgname::text COLLATE "default", tgrelid::regclass::text FROM pg_trigger
       WHERE tgname IN ('queue_enqueue_heads_sequence_sync', 'queue_claim_heads_sequence_sync')
         AND tgrelid IN ('qel.queue_enqueue_heads'::regclass, 'qel.queue_claim_heads'::regclass)
       ORDER BY 1$$,
    $$VALUES ('queue_claim_heads_sequence_sync', 'qel.queue_claim_heads'),
             ('queue_enqueue_heads_sequence_sync', 'qel.queue_enqueue_heads')$$,
    'each head table has its trigger exactly once');
SELECT is(pg_get_triggerdef((SELECT oid FROM pg_trigger WHERE tgname = 'queue_enqueue_heads_sequence_sync'
                                                        AND tgrelid = 'qel.queue_enqueue_heads'::regclass)),
          'CREATE TRIGGER queue_enqueue_heads_sequence_sync BEFORE INSERT OR UPDATE OF next_seq ON qel.queue_enqueue_heads '
          'FOR EACH ROW EXECUTE FUNCTION qel.queue_enqueue_head_sequence_sync()',
          'the enqueue trigger fires before inserts and next_seq updates');
SELECT is(pg_get_triggerdef((SELECT oid FROM pg_trigger WHERE tgname = 'queue_claim_heads_sequence_sync'
                                                        AND tgrelid = 'qel.queue_claim_heads'::regclass)),
          'CREATE TRIGGER queue_claim_heads_sequence_sync BEFORE INSERT OR UPDATE OF claim_seq ON qel.queue_claim_heads '
          'FOR EACH ROW EXECUTE FUNCTION qel.queue_claim_head_sequence_sync()',
          'the claim trigger fires before inserts and claim_seq updates');
SELECT is(obj_description('qel.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure, 'pg_proc'),
          'Queue-storage claim allocator. Claims committed ready lanes, skips spent/tombstoned lanes, and leaves claim-cursor advancement safe under transaction rollback.',
          'the claim function carries its comment');

-- Every substrate function runs with the caller's rights under a fixed
-- search path.
SELECT results_eq(
    $$SELECT p.proname::text COLLATE "default", p.prosecdef, array_to_string(p.proconfig, ';') COLLATE "default"
        FROM pg_proc AS p WHERE p.pronamespace = 'qel'::regnamespace
         AND p.proname IN ('queue_lane_sequence_name', 'sequence_next_value', 'set_sequence_next',
                           'ensure_lane_sequences', 'reserve_enqueue_seq', 'queue_enqueue_head_sequence_sync',
                           'queue_claim_head_sequence_sync', 'claim_ready_runtime',
                           'install_queue_storage_lane_functions', 'install_queue_storage_claim_function',
                           'apply_receipt_plane_fillfactor')
       ORDER BY 1$$,
    $$VALUES ('apply_receipt_plane_fillfactor', FALSE, 'search_path=pg_catalog, qel'),
             ('claim_ready_runtime', FALSE, 'search_path=pg_catalog, qel, public;plan_cache_mode=force_generic_plan;jit=off'),
             ('ensure_lane_sequences', FALSE, 'search_path=pg_catalog'),
             ('install_queue_storage_claim_function', FALSE, 'search_path=pg_catalog, qel, public'),
             ('install_queue_storage_lane_functions', FALSE, 'search_path=pg_catalog, qel, public'),
             ('queue_claim_head_sequence_sync', FALSE, 'search_path=pg_catalog'),
             ('queue_enqueue_head_sequence_sync', FALSE, 'search_path=pg_catalog'),
             ('queue_lane_sequence_name', FALSE, 'search_path=pg_catalog'),
             ('reserve_enqueue_seq', FALSE, 'search_path=pg_catalog'),
             ('sequence_next_value', FALSE, 'search_path=pg_catalog'),
             ('set_sequence_next', FALSE, 'search_path=pg_catalog')$$,
    'all are SECURITY INVOKER with a fixed search path');
SELECT results_eq(
    $$SELECT p.provolatile::text, l.lanname::text COLLATE "default" FROM pg_proc AS p JOIN pg_language AS l ON l.oid = p.prolang
       WHERE p.oid = 'qel.queue_lane_sequence_name(text,text,smallint,smallint)'::regprocedure$$,
    $$VALUES ('i', 'sql')$$,
    'queue_lane_sequence_name is an immutable SQL function');

-- The functions name their schema themselves: a caller's search path does
-- not matter.
SET LOCAL search_path = public;
SELECT qel_test.enqueue('qel', 'path_q', p_count => 2);
SELECT is((SELECT count(*) FROM qel.claim_ready_runtime('path_q', 10, 0, 0)), 2::bigint,
          'enqueue and claim work under a search path without the substrate');
RESET search_path;

-- An older claim function is replaced, not duplicated: a different result
-- type or different parameter names cannot be changed in place.
CREATE SCHEMA old_shape;
CREATE FUNCTION old_shape.claim_ready_runtime(
    p_queue TEXT, p_max_batch BIGINT, p_deadline_secs DOUBLE PRECISION, p_aging_secs DOUBLE PRECISION)
RETURNS TABLE (job_id BIGINT, lane_seq BIGINT) LANGUAGE sql AS 'SELECT 1::bigint, 1::bigint';
SELECT qel.install_queue_storage_claim_function('old_shape', TRUE);
SELECT results_eq(
    $$SELECT count(*), bool_and(position('claim_batch_index' IN pg_get_function_result(p.oid)) > 0)
        FROM pg_proc AS p WHERE p.pronamespace = 'old_shape'::regnamespace AND p.proname = 'claim_ready_runtime'$$,
    $$VALUES (1::bigint, TRUE)$$,
    'a claim function of an older result type is replaced by the current one');
DROP FUNCTION old_shape.claim_ready_runtime(TEXT, BIGINT, DOUBLE PRECISION, DOUBLE PRECISION);
SELECT format($f$CREATE FUNCTION old_shape.claim_ready_runtime(
    queue_name TEXT, max_batch BIGINT, deadline_secs DOUBLE PRECISION, aging_secs DOUBLE PRECISION)
RETURNS %s LANGUAGE sql AS 'SELECT NULL::int, NULL::bigint, NULL::bigint, NULL::smallint, NULL::int, NULL::bigint,
    NULL::int, NULL::bigint, NULL::bigint, NULL::int, NULL::bigint, NULL::text, NULL::text, NULL::jsonb,
    NULL::smallint, NULL::smallint, NULL::smallint, NULL::bigint, NULL::smallint, NULL::timestamptz,
    NULL::timestamptz, NULL::timestamptz, NULL::timestamptz, NULL::timestamptz, NULL::bytea, NULL::text,
    NULL::jsonb WHERE FALSE'$f$,
    pg_get_function_result('qel.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) \gexec
SELECT lives_ok($$SELECT qel.install_queue_storage_claim_function('old_shape', FALSE)$$,
                'a claim function with other parameter names is replaced as well');
SELECT is(pg_get_function_arguments('old_shape.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure),
          'p_queue text, p_max_batch bigint, p_deadline_secs double precision, p_aging_secs double precision',
          'with the current parameters');

-- The claim mode is readable from the definition, and switches with it.
SELECT ok(position('INSERT INTO old_shape.lease_claims' IN pg_get_functiondef(
              'old_shape.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) = 0,
          'a direct-mode claim function has no row-receipt insert');
SELECT qel.install_queue_storage_claim_function('old_shape', TRUE);
SELECT ok(position('INSERT INTO old_shape.lease_claims' IN pg_get_functiondef(
              'old_shape.claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) > 0,
          'a receipts-mode claim function has it');

-- A schema whose name is a keyword is quoted wherever it is used.
SELECT qel.install_queue_storage_substrate('order', 4, 2, 2, TRUE);
SELECT qel_test.enqueue('order', 'mail', p_count => 2);
SELECT is((SELECT array_agg(lane_seq ORDER BY lane_seq) FROM qel_test.claim('order', 'mail', 10, 30)), '{1,2}'::bigint[],
          'a substrate named "order" enqueues and claims');
SELECT ok(position('INSERT INTO "order".lease_claims' IN pg_get_functiondef(
              '"order".claim_ready_runtime(text,bigint,double precision,double precision)'::regprocedure)) > 0,
          'its claim mode is readable with the quoted name');
SELECT is("order".sequence_next_value('"order".' || (SELECT seq_name FROM "order".queue_claim_heads WHERE queue = 'mail')),
          3::bigint, 'its lane sequences are addressed with the quoted name');

SELECT * FROM finish();
ROLLBACK;

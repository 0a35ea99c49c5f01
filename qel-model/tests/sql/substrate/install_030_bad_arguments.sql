-- Arguments the installer refuses, with their exact messages, SQLSTATE and
-- hints, in the order the checks run; refused installs leave nothing behind.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(33);

-- "SQLSTATE: message | hint: hint" of the statement's error, or "no error".
CREATE FUNCTION pg_temp.error_of(p_sql TEXT)
RETURNS TEXT LANGUAGE plpgsql AS $$
DECLARE
    v_state TEXT;
    v_message TEXT;
    v_hint TEXT;
BEGIN
    EXECUTE p_sql;
    RETURN 'no error';
EXCEPTION WHEN OTHERS THEN
    GET STACKED DIAGNOSTICS v_state = RETURNED_SQLSTATE, v_message = MESSAGE_TEXT, v_hint = PG_EXCEPTION_HINT;
    RETURN v_state || ': ' || v_message || COALESCE(' | hint: ' || NULLIF(v_hint, ''), '');
END
$$;

CREATE TEMP TABLE schemas_before AS SELECT nspname FROM pg_namespace;

SELECT is(pg_temp.error_of(format('SELECT qel.install_queue_storage_substrate(%s)', call)), expected, description)
FROM (VALUES
    ($$NULL, 4, 2, 2, FALSE$$,
     '22023: install_queue_storage_substrate: schema name must match ^[a-z_][a-z0-9_]*$; got <NULL>',
     'a NULL schema name'),
    ($$'9abc', 4, 2, 2, FALSE$$,
     '22023: install_queue_storage_substrate: schema name must match ^[a-z_][a-z0-9_]*$; got 9abc',
     'a schema name that begins with a digit'),
    ($$'', 4, 2, 2, FALSE$$,
     '22023: install_queue_storage_substrate: schema name must match ^[a-z_][a-z0-9_]*$; got ',
     'an empty schema name'),
    ($$'Qel_exp', 4, 2, 2, FALSE$$,
     '22023: install_queue_storage_substrate: schema name must match ^[a-z_][a-z0-9_]*$; got Qel_exp',
     'a schema name with an upper-case letter'),
    ($$'qel-exp', 4, 2, 2, FALSE$$,
     '22023: install_queue_storage_substrate: schema name must match ^[a-z_][a-z0-9_]*$; got qel-exp',
     'a schema name with a hyphen'),
    ($$'qel.exp', 4, 2, 2, FALSE$$,
     '22023: install_queue_storage_substrate: schema name must match ^[a-z_][a-z0-9_]*$; got qel.exp',
     'a schema name with a full stop'),
    ($$'x"; DROP SCHEMA qel CASCADE; --', 4, 2, 2, FALSE$$,
     '22023: install_queue_storage_substrate: schema name must match ^[a-z_][a-z0-9_]*$; got x"; DROP SCHEMA qel CASCADE; --',
     'a schema name that tries to smuggle SQL'),
    ($$E'qel_exp\n', 4, 2, 2, FALSE$$,
     E'22023: install_queue_storage_substrate: schema name must match ^[a-z_][a-z0-9_]*$; got qel_exp\n',
     'a schema name with a trailing line feed'),
    ($$'qél', 4, 2, 2, FALSE$$,
     '22023: install_queue_storage_substrate: schema name must match ^[a-z_][a-z0-9_]*$; got qél',
     'a schema name with a non-ASCII letter'),
    ($$'qel_exp', NULL, 2, 2, FALSE$$,
     '22023: install_queue_storage_substrate: queue_slot_count must be >= 4; got <NULL>',
     'a NULL queue slot count'),
    ($$'qel_exp', 3, 2, 2, FALSE$$,
     '22023: install_queue_storage_substrate: queue_slot_count must be >= 4; got 3',
     'three queue slots'),
    ($$'qel_exp', 3, 1, 1, NULL$$,
     '22023: install_queue_storage_substrate: queue_slot_count must be >= 4; got 3',
     'the queue slot count is checked before the others'),
    ($$'qel_exp', 4, NULL, 2, FALSE$$,
     '22023: install_queue_storage_substrate: lease_slot_count must be >= 2; got <NULL>',
     'a NULL lease slot count'),
    ($$'qel_exp', 4, 1, 1, FALSE$$,
     '22023: install_queue_storage_substrate: lease_slot_count must be >= 2; got 1',
     'one lease slot, checked before the claim slots'),
    ($$'qel_exp', 4, 2, NULL, FALSE$$,
     '22023: install_queue_storage_substrate: claim_slot_count must be >= 2; got <NULL>',
     'a NULL claim slot count'),
    ($$'qel_exp', 4, 2, 0, FALSE$$,
     '22023: install_queue_storage_substrate: claim_slot_count must be >= 2; got 0',
     'no claim slot'),
    ($$'qel_exp', 4, 2, 2, NULL$$,
     '22023: install_queue_storage_substrate: lease_claim_receipts must not be NULL',
     'a NULL claim mode'),
    ($$'qel', 16, 8, 8, FALSE$$,
     '22023: install_queue_storage_substrate: the default ''qel'' substrate requires lease_claim_receipts=TRUE'
     || ' | hint: Use a custom queue-storage schema if you need lease_claim_receipts=FALSE; the default qel schema is migration-owned and default-shaped.',
     'the default substrate in direct mode'),
    ($$'qel', 32, 8, 4, FALSE$$,
     '22023: install_queue_storage_substrate: the default ''qel'' substrate requires lease_claim_receipts=TRUE'
     || ' | hint: Use a custom queue-storage schema if you need lease_claim_receipts=FALSE; the default qel schema is migration-owned and default-shaped.',
     'the receipts rule of the default substrate comes before its slot-count rule'),
    ($$'qel', 32, 8, 8, TRUE$$,
     '22023: install_queue_storage_substrate: the default ''qel'' substrate must use the default slot counts (queue=16, lease=8, claim=8); got (queue=32, lease=8, claim=8)'
     || ' | hint: Use a custom queue-storage schema if you need non-default slot counts; the default qel schema is migration-owned and default-shaped.',
     'the default substrate with 32 queue slots'),
    ($$'qel', 16, 8, 4$$,
     '22023: install_queue_storage_substrate: the default ''qel'' substrate must use the default slot counts (queue=16, lease=8, claim=8); got (queue=16, lease=8, claim=4)'
     || ' | hint: Use a custom queue-storage schema if you need non-default slot counts; the default qel schema is migration-owned and default-shaped.',
     'the default substrate with 4 claim slots'),
    -- Index names embed the schema; past 63 bytes PostgreSQL would truncate
    -- them and could merge two of them.
    ($$'abcdefghijklmno', 4, 2, 8, FALSE$$,
     '22023: install_queue_storage_substrate: schema name is too long; derived index name idx_abcdefghijklmno_lease_claim_closure_batches_7_receipt_ranges exceeds 63 bytes; got abcdefghijklmno'
     || ' | hint: Use a shorter queue-storage schema name.',
     'a schema name that makes an index name 64 bytes long'),
    ($$'abcdefghijklmn', 4, 2, 11, FALSE$$,
     '22023: install_queue_storage_substrate: schema name is too long; derived index name idx_abcdefghijklmn_lease_claim_closure_batches_10_receipt_ranges exceeds 63 bytes; got abcdefghijklmn'
     || ' | hint: Use a shorter queue-storage schema name.',
     'the slot numbers count towards the index names'),
    ($$'abcdefghijklmno', 4, 2, 2, NULL$$,
     '22023: install_queue_storage_substrate: lease_claim_receipts must not be NULL',
     'the argument checks come before the name-length check'),
    ($$repeat('q', 63), 4, 2, 2, FALSE$$,
     format('22023: install_queue_storage_substrate: schema name is too long; derived index name idx_%s_lease_claim_closure_batches_1_receipt_ranges exceeds 63 bytes; got %s',
            repeat('q', 63), repeat('q', 63))
     || ' | hint: Use a shorter queue-storage schema name.',
     'a schema name of the identifier limit'),
    ($$'abcdefghijklmn', 4, 2, 8, FALSE$$, 'no error',
     'a schema name whose longest index name is exactly 63 bytes is accepted')
) AS cases(call, expected, description);

SELECT set_eq(
    $$SELECT nspname FROM pg_namespace$$,
    $$SELECT nspname FROM schemas_before UNION ALL SELECT 'abcdefghijklmn'$$,
    'refused installs created no schema');
SELECT is(
    (SELECT count(*) FROM pg_class
     WHERE relnamespace = 'abcdefghijklmn'::regnamespace AND relkind = 'i'
       AND octet_length(relname::text) = 63 AND relname::text LIKE 'idx\_%'),
    8::bigint,
    'the accepted long name gets its 63-byte index names untruncated');
SELECT is(
    (SELECT count(*) FROM pg_class
     WHERE relnamespace = 'abcdefghijklmn'::regnamespace
       AND relname::text IN ('idx_abcdefghijklmn_lease_claim_closure_batches_7_receipt_ranges',
                             'idx_abcdefghijklmn_lease_claim_closure_batches_6_receipt_ranges',
                             'idx_abcdefghijklmn_lease_claim_closure_batches_7_ready_ref')),
    3::bigint,
    'indexes whose names would otherwise have coincided all exist');

-- Refused installs of an existing substrate change nothing there either.
CREATE TEMP TABLE qel_before AS
    SELECT c.oid, c.relname FROM pg_class AS c WHERE c.relnamespace = 'qel'::regnamespace;
CREATE TEMP TABLE ring_before AS SELECT * FROM qel.queue_ring_state;
SELECT is(pg_temp.error_of($$SELECT qel.install_queue_storage_substrate('qel', 4, 2, 2, TRUE)$$) LIKE '22023: %',
          TRUE, 'the default substrate refuses other slot counts');
SELECT set_eq($$SELECT c.oid, c.relname FROM pg_class AS c WHERE c.relnamespace = 'qel'::regnamespace$$,
              $$SELECT oid, relname FROM qel_before$$,
              'and its relations are unchanged');
SELECT results_eq($$SELECT * FROM qel.queue_ring_state$$, $$SELECT * FROM ring_before$$,
                  'and its ring state too');

-- The installer's statements run under the caller's rights; a schema name is
-- never executed, however it is spelt.
SELECT has_schema('qel', 'the qel schema survived every refused name');
SELECT * FROM finish();
ROLLBACK;

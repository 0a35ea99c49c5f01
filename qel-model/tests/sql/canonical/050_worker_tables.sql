-- Tables written by worker runtimes: what an older worker's row reads as,
-- and what the database refuses.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(27);
\ir fixtures/failure_of.sql

-- A worker that knows only the first generation of columns.
INSERT INTO qel.runtime_instances (
    instance_id, hostname, pid, version, started_at, snapshot_interval_ms,
    healthy, postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, leader)
VALUES ('6f1c1a52-1d1e-4c5e-9a57-0b6a0c1f0001', NULL, 42, '0.1.0', now(), 5000,
        TRUE, TRUE, TRUE, TRUE, FALSE, FALSE);
SELECT results_eq(
    $$SELECT last_seen_at = now(), queues, maintenance_alive, queue_descriptor_hashes,
             job_kind_descriptor_hashes, storage_capability, transition_role, global_max_workers
      FROM qel.runtime_instances$$,
    $$VALUES (TRUE, '[]'::jsonb, FALSE, '{}'::jsonb, '{}'::jsonb, 'canonical', 'auto', NULL::int)$$,
    'an older worker''s row gets the defaults of the later columns');

SELECT is(pg_temp.failure_of(format(
              'UPDATE qel.runtime_instances SET %I = %L', col, val)), expected, col || ' = ' || val)
FROM (VALUES
    ('transition_role', 'canonical', '23514 chk_qel_runtime_instances_transition_role'),
    ('transition_role', 'canonical_drain', 'no error'),
    ('transition_role', 'queue_storage_target', 'no error'),
    ('storage_capability', 'Canonical', '23514 chk_qel_runtime_instances_storage_capability'),
    ('storage_capability', 'canonical_drain_only', 'no error'),
    ('storage_capability', 'queue_storage', 'no error')
) AS cases (col, val, expected);

-- Descriptors: the same rules on both tables, each refusal naming its check.
CREATE FUNCTION pg_temp.descriptor_insert(tbl TEXT, overrides JSONB) RETURNS TEXT LANGUAGE sql AS $$
    SELECT format(
        'INSERT INTO qel.%I SELECT * FROM jsonb_populate_record(NULL::qel.%I, %L)',
        tbl, tbl,
        jsonb_build_object(CASE tbl WHEN 'queue_descriptors' THEN 'queue' ELSE 'kind' END, 'name',
                           'descriptor_hash', 'h1', 'tags', '{}', 'extra', '{}',
                           'sync_interval_ms', 10000, 'created_at', now(),
                           'updated_at', now(), 'last_seen_at', now())
        || overrides)
$$;

SELECT is(pg_temp.failure_of(pg_temp.descriptor_insert(tbl, overrides)),
          CASE WHEN suffix IS NULL THEN 'no error' ELSE '23514 ' || tbl || '_' || suffix END,
          tbl || ': ' || name)
FROM (VALUES ('queue_descriptors', 'queue'), ('job_kind_descriptors', 'kind')) AS t (tbl, key)
CROSS JOIN LATERAL (VALUES
    ('name of 201 characters', jsonb_build_object(key, repeat('n', 201)), key || '_length'),
    ('empty name',             jsonb_build_object(key, ''), key || '_nonempty'),
    ('description of 2001',    jsonb_build_object('description', repeat('d', 2001)), 'description_len'),
    ('21 tags',                jsonb_build_object('tags', to_jsonb(array_fill('t'::text, ARRAY[21]))), 'tags_count'),
    ('empty hash',             '{"descriptor_hash": ""}'::jsonb, 'hash_nonempty'),
    ('hash of 129',            jsonb_build_object('descriptor_hash', repeat('h', 129)), 'hash_length'),
    ('sync interval 0',        '{"sync_interval_ms": 0}'::jsonb, 'sync_interval_ms'),
    ('every field at its bound', jsonb_build_object(
        key, repeat('n', 200), 'display_name', repeat('x', 200), 'description', repeat('d', 2000),
        'owner', repeat('o', 200), 'docs_url', repeat('u', 2048),
        'tags', to_jsonb(array_fill('t'::text, ARRAY[20])), 'descriptor_hash', repeat('h', 128)), NULL)
) AS c (name, overrides, suffix);

-- Three checks whose bound the table above leaves at the edge.
SELECT is(pg_temp.failure_of(pg_temp.descriptor_insert('queue_descriptors', overrides)),
          expected, name)
FROM (VALUES
    ('display name of 201', jsonb_build_object('display_name', repeat('x', 201)), '23514 queue_descriptors_display_length'),
    ('owner of 201', jsonb_build_object('owner', repeat('o', 201)), '23514 queue_descriptors_owner_length'),
    ('docs url of 2049', jsonb_build_object('docs_url', repeat('u', 2049)), '23514 queue_descriptors_docs_url_length')
) AS cases (name, overrides, expected);

INSERT INTO qel.job_kind_descriptors (kind, descriptor_hash) VALUES ('plain', 'h');
SELECT results_eq(
    $$SELECT tags, extra, sync_interval_ms, created_at = now(), updated_at = now(), last_seen_at = now()
      FROM qel.job_kind_descriptors WHERE kind = 'plain'$$,
    $$VALUES ('{}'::text[], '{}'::jsonb, 10000::bigint, TRUE, TRUE, TRUE)$$,
    'a descriptor without tags or extra gets empty ones');

SELECT * FROM finish();
ROLLBACK;

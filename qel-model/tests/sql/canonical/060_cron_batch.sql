-- Cron schedules and batch operations: the shapes and rules their readers
-- and the worker-side runners rely on.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(12);
\ir fixtures/failure_of.sql

CREATE FUNCTION pg_temp.columns_of(rel REGCLASS) RETURNS TEXT LANGUAGE sql AS $$
    SELECT string_agg(attname::text, ',' ORDER BY attnum) COLLATE "default"
    FROM pg_attribute WHERE attrelid = rel AND attnum > 0 AND NOT attisdropped
$$;

SELECT is(pg_temp.columns_of('qel.cron_jobs'),
          'name,cron_expr,timezone,kind,queue,args,priority,max_attempts,tags,metadata,'
          'missed_fire_policy,last_enqueued_at,created_at,updated_at,paused_at,paused_by',
          'cron_jobs has its sixteen columns in order');
INSERT INTO qel.cron_jobs (name, cron_expr, kind) VALUES ('nightly', '0 3 * * *', 'report');
SELECT results_eq(
    $$SELECT timezone, queue, args, priority, max_attempts, tags, metadata, missed_fire_policy,
             last_enqueued_at, created_at = now(), updated_at = now(), paused_at, paused_by
      FROM qel.cron_jobs$$,
    $$VALUES ('UTC', 'default', '{}'::jsonb, 2::smallint, 25::smallint, '{}'::text[], '{}'::jsonb,
              'coalesce', NULL::timestamptz, TRUE, TRUE, NULL::timestamptz, NULL::text)$$,
    'a schedule with only name, expression and kind is active and coalesces');
SELECT is(pg_temp.failure_of(format('UPDATE qel.cron_jobs SET missed_fire_policy = %L', policy)), expected,
          'missed_fire_policy ' || policy)
FROM (VALUES ('catch_up', 'no error'), ('skip', '23514 cron_jobs_missed_fire_policy_check'),
             ('Coalesce', '23514 cron_jobs_missed_fire_policy_check')) AS cases (policy, expected);

SELECT is(pg_temp.columns_of('qel.batch_operations'),
          'id,op_kind,filter,spec,state,submitted_by,submitted_at,started_at,finalized_at,cursor,'
          'total_matched,processed,skipped,errored,last_error,runner_instance,retention_until,updated_at',
          'batch_operations has its eighteen columns in order');
INSERT INTO qel.batch_operations (id, op_kind, filter, spec, state)
VALUES ('0b0e5f3c-8d8e-4a43-9a2c-5a6a3f6d0001', 'set_priority', '{}', '{"op_kind":"set_priority","priority":1}', 'pending');
SELECT results_eq(
    $$SELECT processed, skipped, errored, submitted_at IS NOT NULL, updated_at IS NOT NULL,
             started_at, cursor, total_matched, runner_instance
      FROM qel.batch_operations$$,
    $$VALUES (0::bigint, 0::bigint, 0::bigint, TRUE, TRUE, NULL::timestamptz, NULL::jsonb, NULL::bigint, NULL::uuid)$$,
    'a new operation starts with zero counters and no runner columns');
SELECT is(pg_temp.failure_of(stmt), expected, name)
FROM (VALUES
    ('unknown state', $$UPDATE qel.batch_operations SET state = 'paused'$$, '23514 batch_operations_state_check'),
    ('unknown kind', $$UPDATE qel.batch_operations SET op_kind = 'delete'$$, '23514 batch_operations_op_kind_check'),
    ('unknown item state', $$INSERT INTO qel.batch_operation_items (operation_id, job_id, state)
                             VALUES ('0b0e5f3c-8d8e-4a43-9a2c-5a6a3f6d0001', 1, 'done')$$,
     '23514 batch_operation_items_state_check'),
    ('item of a missing operation', $$INSERT INTO qel.batch_operation_items (operation_id, job_id)
                                      VALUES ('0b0e5f3c-8d8e-4a43-9a2c-5a6a3f6d0002', 1)$$,
     '23503 batch_operation_items_operation_id_fkey')
) AS cases (name, stmt, expected);
INSERT INTO qel.batch_operation_items (operation_id, job_id)
VALUES ('0b0e5f3c-8d8e-4a43-9a2c-5a6a3f6d0001', 1), ('0b0e5f3c-8d8e-4a43-9a2c-5a6a3f6d0001', 2);
DELETE FROM qel.batch_operations;
SELECT is((SELECT count(*) FROM qel.batch_operation_items), 0::bigint, 'purging an operation deletes its items');

SELECT * FROM finish();
ROLLBACK;

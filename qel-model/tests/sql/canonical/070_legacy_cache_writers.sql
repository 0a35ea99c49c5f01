-- The earlier generations of cache writers stay defined for clients that
-- call them: the delta functions, and the row and statement trigger
-- functions, attached here for the test only.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(11);

-- Delta functions: nothing for a NULL key or a zero delta, clamped at 0,
-- and a row whose counts all reach 0 is removed.
SELECT qel.apply_queue_state_delta(NULL, 'available', 1);
SELECT qel.apply_queue_state_delta('a', 'available', 0);
SELECT qel.apply_job_kind_delta(NULL, 1);
SELECT qel.apply_job_queue_delta('a', 0);
SELECT is((SELECT count(*) FROM qel.queue_state_counts) + (SELECT count(*) FROM qel.job_kind_catalog)
          + (SELECT count(*) FROM qel.job_queue_catalog), 0::bigint, 'NULL keys and zero deltas write nothing');
SELECT qel.apply_queue_state_delta('a', 'failed', 3);
SELECT qel.apply_queue_state_delta('a', 'running', -2);
SELECT results_eq('SELECT failed, running FROM qel.queue_state_counts WHERE queue = ''a''',
                  'VALUES (3::bigint, 0::bigint)', 'a state count never drops below 0');
SELECT qel.apply_queue_state_delta('a', 'failed', -5);
SELECT is((SELECT count(*) FROM qel.queue_state_counts), 0::bigint, 'a queue whose counts all reach 0 loses its row');
SELECT qel.apply_job_kind_delta('k', -4);
SELECT is((SELECT count(*) FROM qel.job_kind_catalog), 0::bigint, 'a new kind with a negative delta gets no row');
SELECT qel.apply_job_queue_delta('a', 2);
SELECT qel.apply_job_queue_delta('a', -1);
SELECT is((SELECT ref_count FROM qel.job_queue_catalog WHERE queue = 'a'), 1::bigint, 'queue deltas add up');
SELECT qel.apply_job_queue_delta('a', -3);
SELECT is((SELECT count(*) FROM qel.job_queue_catalog), 0::bigint, 'a queue reaching 0 loses its row');

CREATE TEMP VIEW truth AS
    SELECT 'state' AS what, queue || '/' || state AS key, count(*) AS n
    FROM (SELECT queue, state FROM qel.jobs_hot UNION ALL SELECT queue, state FROM qel.scheduled_jobs) AS j
    GROUP BY 2
    UNION ALL
    SELECT 'kind', kind, count(*) FROM (SELECT kind FROM qel.jobs_hot UNION ALL SELECT kind FROM qel.scheduled_jobs) AS j GROUP BY 2
    UNION ALL
    SELECT 'queue', queue, count(*) FROM (SELECT queue FROM qel.jobs_hot UNION ALL SELECT queue FROM qel.scheduled_jobs) AS j GROUP BY 2;
CREATE TEMP VIEW cached AS
    SELECT 'state' AS what, c.queue || '/' || s.state AS key, s.n
    FROM qel.queue_state_counts AS c
    CROSS JOIN LATERAL (VALUES ('scheduled', c.scheduled), ('available', c.available), ('running', c.running),
        ('completed', c.completed), ('retryable', c.retryable), ('failed', c.failed),
        ('cancelled', c.cancelled), ('waiting_external', c.waiting_external)) AS s (state, n)
    WHERE s.n <> 0
    UNION ALL
    SELECT 'kind', kind, ref_count FROM qel.job_kind_catalog
    UNION ALL
    SELECT 'queue', queue, ref_count FROM qel.job_queue_catalog;

CREATE FUNCTION pg_temp.workload(tag TEXT) RETURNS VOID LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO qel.jobs (kind, queue, state, run_at) VALUES
        (tag || '1', 'a', 'available', now()), (tag || '1', 'a', 'available', now()),
        (tag || '2', 'b', 'retryable', now() + interval '1 minute'), (tag || '2', 'a', 'running', now());
    UPDATE qel.jobs_hot SET state = 'completed' WHERE kind = tag || '1';
    UPDATE qel.jobs_hot SET queue = 'c', kind = tag || '3' WHERE kind = tag || '2';
    UPDATE qel.jobs_hot SET heartbeat_at = now();
    UPDATE qel.jobs SET state = 'available' WHERE kind = tag || '2';
    DELETE FROM qel.jobs WHERE id = (SELECT min(id) FROM qel.jobs_hot WHERE kind = tag || '1');
END $$;

-- Row triggers.
SELECT qel.rebuild_admin_metadata();
CREATE TRIGGER t_hot AFTER INSERT OR UPDATE OR DELETE ON qel.jobs_hot
    FOR EACH ROW EXECUTE FUNCTION qel.sync_job_admin_metadata();
CREATE TRIGGER t_sched AFTER INSERT OR UPDATE OR DELETE ON qel.scheduled_jobs
    FOR EACH ROW EXECUTE FUNCTION qel.sync_job_admin_metadata();
SELECT pg_temp.workload('r');
SELECT set_eq('SELECT * FROM cached', 'SELECT * FROM truth', 'the row-level writer keeps the caches exact');
DROP TRIGGER t_hot ON qel.jobs_hot;
DROP TRIGGER t_sched ON qel.scheduled_jobs;

-- Statement triggers.
SELECT qel.rebuild_admin_metadata();
SELECT set_eq('SELECT * FROM cached', 'SELECT * FROM truth', 'the rebuild fills the caches from the jobs');
CREATE FUNCTION pg_temp.attach_statement_triggers(tbl TEXT) RETURNS VOID LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format('CREATE TRIGGER t_ins AFTER INSERT ON qel.%I REFERENCING NEW TABLE AS new_rows
                    FOR EACH STATEMENT EXECUTE FUNCTION qel.sync_job_admin_metadata_stmt_insert()', tbl);
    EXECUTE format('CREATE TRIGGER t_del AFTER DELETE ON qel.%I REFERENCING OLD TABLE AS old_rows
                    FOR EACH STATEMENT EXECUTE FUNCTION qel.sync_job_admin_metadata_stmt_delete()', tbl);
    EXECUTE format('CREATE TRIGGER t_upd AFTER UPDATE ON qel.%I REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
                    FOR EACH STATEMENT EXECUTE FUNCTION qel.sync_job_admin_metadata_stmt_update()', tbl);
END $$;
SELECT pg_temp.attach_statement_triggers('jobs_hot');
SELECT pg_temp.attach_statement_triggers('scheduled_jobs');
SELECT pg_temp.workload('s');
SELECT set_eq('SELECT * FROM cached', 'SELECT * FROM truth', 'the statement-level writer keeps the caches exact');
-- A statement whose changes cancel out per key leaves the counts unchanged.
UPDATE qel.jobs_hot SET queue = CASE queue WHEN 'a' THEN 'c' ELSE 'a' END WHERE queue IN ('a', 'c');
SELECT set_eq('SELECT * FROM cached', 'SELECT * FROM truth', 'swapping queues within one statement stays exact');
SELECT is((SELECT count(*) FROM pg_trigger WHERE tgfoid IN (
              'qel.sync_job_admin_metadata'::regproc, 'qel.sync_job_admin_metadata_stmt_insert'::regproc,
              'qel.sync_job_admin_metadata_stmt_delete'::regproc, 'qel.sync_job_admin_metadata_stmt_update'::regproc)
           AND tgname NOT IN ('t_ins', 't_del', 't_upd')),
          0::bigint, 'the migrated schema attaches none of these writers');

SELECT * FROM finish();
ROLLBACK;

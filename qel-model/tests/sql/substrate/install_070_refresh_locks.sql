-- Refreshing a current substrate must not lock out claimers and producers:
-- no ACCESS EXCLUSIVE lock on the lane-head tables, no head row rewritten,
-- the head triggers kept as they are.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(4);
\ir ../fixtures/worker.sql

SELECT qel_test.enqueue('qel', 'mail', 'send', '{}') \g /dev/null
CREATE TEMP TABLE before_refresh ON COMMIT DROP AS
    SELECT tgname, oid FROM pg_trigger WHERE tgname LIKE '%sequence_sync' AND tgrelid::regclass::text LIKE 'qel.%';
CREATE TEMP TABLE head_versions ON COMMIT DROP AS
    SELECT 'enqueue' AS kind, ctid::text AS version FROM qel.queue_enqueue_heads
    UNION ALL SELECT 'claim', ctid::text FROM qel.queue_claim_heads;

SELECT qel.install_queue_storage_substrate('qel') \g /dev/null

SELECT is((SELECT count(*) FROM pg_locks
            WHERE pid = pg_backend_pid() AND mode = 'AccessExclusiveLock'
              AND relation IN ('qel.queue_enqueue_heads'::regclass, 'qel.queue_claim_heads'::regclass)),
          0::bigint, 'the refresh takes no exclusive lock on the lane-head tables');
SELECT set_eq($$SELECT tgname, oid FROM pg_trigger WHERE tgname LIKE '%sequence_sync' AND tgrelid::regclass::text LIKE 'qel.%'$$,
              $$SELECT tgname, oid FROM before_refresh$$,
              'the head triggers are kept');
SELECT set_eq($$SELECT 'enqueue' AS kind, ctid::text AS version FROM qel.queue_enqueue_heads
                UNION ALL SELECT 'claim', ctid::text FROM qel.queue_claim_heads$$,
              $$SELECT kind, version FROM head_versions$$,
              'no head row is rewritten');

-- A trigger of another shape is replaced.
DROP TRIGGER queue_claim_heads_sequence_sync ON qel.queue_claim_heads;
CREATE TRIGGER queue_claim_heads_sequence_sync AFTER INSERT ON qel.queue_claim_heads
    FOR EACH ROW EXECUTE FUNCTION qel.queue_claim_head_sequence_sync();
SELECT qel.install_queue_storage_lane_functions('qel') \g /dev/null
SELECT is((SELECT tgtype::int FROM pg_trigger WHERE tgname = 'queue_claim_heads_sequence_sync'
             AND tgrelid = 'qel.queue_claim_heads'::regclass),
          23, 'a head trigger of another shape is created again');

SELECT * FROM finish();
ROLLBACK;

-- The migrations that change substrates directly instead of re-running the
-- installer: the registered substrate's lane tables (available_count, enqueue
-- shards, shard-aware lane indexes) and every marked substrate's lease
-- fillfactor, heartbeat index, failed-row indexes and failed rollups.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(22);

CREATE FUNCTION pg_temp.has_column(p_table TEXT, p_column TEXT)
RETURNS BOOLEAN LANGUAGE sql AS $$
    SELECT EXISTS (SELECT 1 FROM pg_attribute
                   WHERE attrelid = p_table::regclass AND attname = p_column AND NOT attisdropped)
$$;
CREATE FUNCTION pg_temp.pk(p_table TEXT)
RETURNS TEXT LANGUAGE sql AS $$
    SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = p_table::regclass AND contype = 'p'
$$;

-- A registered substrate of the shape before enqueue shards.
CREATE SCHEMA qel_v17;
CREATE TABLE qel_v17.queue_lanes (
    queue TEXT NOT NULL, priority SMALLINT NOT NULL, next_seq BIGINT NOT NULL DEFAULT 1,
    claim_seq BIGINT NOT NULL DEFAULT 1, available_count BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (queue, priority));
CREATE TABLE qel_v17.queue_enqueue_heads (
    queue TEXT NOT NULL, priority SMALLINT NOT NULL, next_seq BIGINT NOT NULL DEFAULT 1, PRIMARY KEY (queue, priority));
CREATE TABLE qel_v17.queue_claim_heads (
    queue TEXT NOT NULL, priority SMALLINT NOT NULL, claim_seq BIGINT NOT NULL DEFAULT 1, PRIMARY KEY (queue, priority));
CREATE TABLE qel_v17.ready_entries (
    ready_slot INT NOT NULL, ready_generation BIGINT NOT NULL, job_id BIGINT NOT NULL, queue TEXT NOT NULL,
    priority SMALLINT NOT NULL, lane_seq BIGINT NOT NULL,
    PRIMARY KEY (ready_slot, queue, priority, lane_seq)) PARTITION BY LIST (ready_slot);
CREATE TABLE qel_v17.done_entries (
    ready_slot INT NOT NULL, ready_generation BIGINT NOT NULL, job_id BIGINT NOT NULL, queue TEXT NOT NULL,
    priority SMALLINT NOT NULL, lane_seq BIGINT NOT NULL,
    PRIMARY KEY (ready_slot, queue, priority, lane_seq)) PARTITION BY LIST (ready_slot);
CREATE TABLE qel_v17.leases (
    lease_slot INT NOT NULL, job_id BIGINT NOT NULL, queue TEXT NOT NULL, priority SMALLINT NOT NULL,
    lane_seq BIGINT NOT NULL, PRIMARY KEY (lease_slot, queue, priority, lane_seq)) PARTITION BY LIST (lease_slot);
CREATE TABLE qel_v17.lease_claims (
    claim_slot INT NOT NULL, job_id BIGINT NOT NULL, run_lease BIGINT NOT NULL, PRIMARY KEY (claim_slot, job_id, run_lease));
CREATE TABLE qel_v17.ready_entries_0 PARTITION OF qel_v17.ready_entries FOR VALUES IN (0);
CREATE TABLE qel_v17.ready_entries_1 PARTITION OF qel_v17.ready_entries FOR VALUES IN (1);
CREATE TABLE qel_v17.done_entries_0 PARTITION OF qel_v17.done_entries FOR VALUES IN (0);
CREATE TABLE qel_v17.leases_0 PARTITION OF qel_v17.leases FOR VALUES IN (0);
CREATE INDEX idx_qel_v17_ready_0_lane ON qel_v17.ready_entries_0 (queue, priority, lane_seq);
CREATE INDEX idx_qel_v17_done_0_lane ON qel_v17.done_entries_0 (queue, priority, lane_seq);
INSERT INTO qel_v17.queue_enqueue_heads VALUES ('mail', 2, 5);
INSERT INTO qel_v17.queue_claim_heads VALUES ('mail', 2, 3);
INSERT INTO qel_v17.ready_entries VALUES (0, 0, 1, 'mail', 2, 1), (1, 0, 2, 'mail', 2, 2);
INSERT INTO qel_v17.done_entries VALUES (0, 0, 1, 'mail', 2, 1);
INSERT INTO qel_v17.leases VALUES (0, 2, 'mail', 2, 2);
INSERT INTO qel_v17.lease_claims VALUES (0, 2, 1);
INSERT INTO qel.runtime_storage_backends (backend, schema_name) VALUES ('queue_storage', 'qel_v17')
ON CONFLICT (backend) DO UPDATE SET schema_name = EXCLUDED.schema_name;

-- Reshaping the heads' keys while both engines may read them is refused.
UPDATE qel.storage_transition_state
SET state = 'mixed_transition', prepared_engine = 'queue_storage', details = '{"schema": "qel_v17"}';
\set ON_ERROR_STOP 0
SAVEPOINT mixed;
\ir ../../../migrations/include/substrate/shard_lane_tables.sql
ROLLBACK TO SAVEPOINT mixed;
\set ON_ERROR_STOP 1
SELECT is(:'LAST_ERROR_SQLSTATE'::text, '55000', 'sharding in a mixed transition is refused with 55000');
SELECT is(:'LAST_ERROR_MESSAGE'::text,
          'v017 cannot reshape queue_enqueue_heads PK while storage_transition_state=mixed_transition (schema=qel_v17); finalize or abort the transition first',
          'naming the schema and what to do');
SELECT ok(NOT pg_temp.has_column('qel_v17.queue_enqueue_heads', 'enqueue_shard'), 'nothing was reshaped');

-- In the active state it proceeds.
UPDATE qel.storage_transition_state
SET state = 'active', current_engine = 'queue_storage', prepared_engine = NULL;
\ir ../../../migrations/include/substrate/drop_lane_available_count.sql
\ir ../../../migrations/include/substrate/shard_lane_tables.sql
\ir ../../../migrations/include/substrate/lane_shard_indexes.sql

SELECT ok(NOT pg_temp.has_column('qel_v17.queue_lanes', 'available_count'),
          'the registered substrate''s lanes lose available_count');
SELECT results_eq(
    $$SELECT t, pg_temp.pk('qel_v17.' || t) FROM unnest(ARRAY['queue_enqueue_heads', 'queue_claim_heads',
        'ready_entries', 'done_entries', 'leases', 'lease_claims']) AS t$$,
    $$VALUES ('queue_enqueue_heads', 'PRIMARY KEY (queue, priority, enqueue_shard)'),
             ('queue_claim_heads', 'PRIMARY KEY (queue, priority, enqueue_shard)'),
             ('ready_entries', 'PRIMARY KEY (ready_slot, queue, priority, enqueue_shard, lane_seq)'),
             ('done_entries', 'PRIMARY KEY (ready_slot, queue, priority, enqueue_shard, lane_seq)'),
             ('leases', 'PRIMARY KEY (lease_slot, queue, priority, enqueue_shard, lane_seq)'),
             ('lease_claims', 'PRIMARY KEY (claim_slot, job_id, run_lease)')$$,
    'the lane tables are keyed by enqueue shard; claims keep their key');
SELECT ok(pg_temp.has_column('qel_v17.lease_claims', 'enqueue_shard'), 'claims gain the shard column');
SELECT results_eq(
    $$SELECT (SELECT count(*) FROM qel_v17.ready_entries WHERE enqueue_shard = 0),
             (SELECT count(*) FROM qel_v17.done_entries WHERE enqueue_shard = 0),
             (SELECT count(*) FROM qel_v17.leases WHERE enqueue_shard = 0),
             (SELECT count(*) FROM qel_v17.lease_claims WHERE enqueue_shard = 0),
             (SELECT next_seq FROM qel_v17.queue_enqueue_heads WHERE enqueue_shard = 0),
             (SELECT claim_seq FROM qel_v17.queue_claim_heads WHERE enqueue_shard = 0)$$,
    $$VALUES (2::bigint, 1::bigint, 1::bigint, 1::bigint, 5::bigint, 3::bigint)$$,
    'every row is kept, in shard 0');
SELECT set_eq(
    $$SELECT c.relname::text, pg_get_indexdef(c.oid) FROM pg_class AS c
      WHERE c.relnamespace = 'qel_v17'::regnamespace AND c.relname::text LIKE 'idx\_%'$$,
    $$VALUES ('idx_qel_v17_ready_0_lane_shard', 'CREATE INDEX idx_qel_v17_ready_0_lane_shard ON qel_v17.ready_entries_0 USING btree (queue, priority, enqueue_shard, lane_seq)'),
             ('idx_qel_v17_ready_1_lane_shard', 'CREATE INDEX idx_qel_v17_ready_1_lane_shard ON qel_v17.ready_entries_1 USING btree (queue, priority, enqueue_shard, lane_seq)'),
             ('idx_qel_v17_done_0_lane_shard', 'CREATE INDEX idx_qel_v17_done_0_lane_shard ON qel_v17.done_entries_0 USING btree (queue, priority, enqueue_shard, lane_seq)'),
             ('idx_qel_v17_leases_0_lane_shard', 'CREATE INDEX idx_qel_v17_leases_0_lane_shard ON qel_v17.leases_0 USING btree (queue, priority, enqueue_shard, lane_seq)')$$,
    'every ready, done and lease partition has the shard-aware lane index, the narrow ones are gone');

CREATE TEMP TABLE v17_after AS
    SELECT c.oid, c.relname, pg_temp.pk(c.oid::regclass::text) AS pk FROM pg_class AS c
    WHERE c.relnamespace = 'qel_v17'::regnamespace AND c.relkind IN ('r', 'p');
\ir ../../../migrations/include/substrate/drop_lane_available_count.sql
\ir ../../../migrations/include/substrate/shard_lane_tables.sql
\ir ../../../migrations/include/substrate/lane_shard_indexes.sql
SELECT set_eq(
    $$SELECT c.oid, c.relname, pg_temp.pk(c.oid::regclass::text) AS pk FROM pg_class AS c
      WHERE c.relnamespace = 'qel_v17'::regnamespace AND c.relkind IN ('r', 'p')$$,
    $$SELECT * FROM v17_after$$,
    'running these changes again changes nothing');

-- Schemas that are not registered are left alone.
DO $$ BEGIN
    PERFORM qel.install_queue_storage_substrate(s, 4, 2, 2, FALSE) FROM unnest(ARRAY['qel_exp', 'qel_nomark']) AS s;
END $$;
DROP FUNCTION qel_nomark.claim_ready_runtime(TEXT, BIGINT, DOUBLE PRECISION, DOUBLE PRECISION);
CREATE INDEX idx_qel_exp_ready_0_lane ON qel_exp.ready_entries_0 (queue, priority, lane_seq);
\ir ../../../migrations/include/substrate/lane_shard_indexes.sql
SELECT isnt(to_regclass('qel_exp.idx_qel_exp_ready_0_lane'), NULL, 'an unregistered schema keeps its indexes');

-- Lease fillfactor on every marked substrate.
SELECT is((SELECT reloptions FROM pg_class WHERE oid = 'qel_exp.leases_1'::regclass), NULL,
          'the installer leaves the lease partitions at the defaults');
\ir ../../../migrations/include/substrate/receipt_plane_fillfactor_all.sql
SELECT is(
    (SELECT count(*) FROM pg_class
     WHERE relnamespace = 'qel_exp'::regnamespace AND relname ~ '^(leases|lease_claims)_[0-9]+$'
       AND reloptions::text = '{fillfactor=50,autovacuum_vacuum_scale_factor=0.0,autovacuum_vacuum_threshold=200,autovacuum_vacuum_cost_limit=2000,autovacuum_vacuum_cost_delay=2}'),
    4::bigint,
    'every lease and claim partition of a marked substrate gets the receipt-plane fillfactor');
SELECT is((SELECT reloptions FROM pg_class WHERE oid = 'qel_nomark.leases_0'::regclass), NULL,
          'an unmarked schema''s leases are not touched');

-- The heartbeat index of leases goes, only on partitions named leases_<n>.
CREATE TABLE qel_exp.leases_extra PARTITION OF qel_exp.leases FOR VALUES IN (99);
CREATE INDEX idx_qel_exp_leases_0_state_hb ON qel_exp.leases_0 (state, heartbeat_at);
CREATE INDEX idx_qel_exp_leases_1_state_hb ON qel_exp.leases_1 (state, heartbeat_at);
CREATE INDEX idx_qel_exp_leases_extra_state_hb ON qel_exp.leases_extra (state, heartbeat_at);
CREATE INDEX idx_qel_nomark_leases_0_state_hb ON qel_nomark.leases_0 (state, heartbeat_at);
\ir ../../../migrations/include/substrate/drop_lease_state_hb_indexes.sql
SELECT ok(to_regclass('qel_exp.idx_qel_exp_leases_0_state_hb') IS NULL
          AND to_regclass('qel_exp.idx_qel_exp_leases_1_state_hb') IS NULL,
          'the heartbeat index is dropped from every lease partition of a marked substrate');
SELECT isnt(to_regclass('qel_exp.idx_qel_exp_leases_extra_state_hb'), NULL,
            'a lease child named otherwise keeps it');
SELECT isnt(to_regclass('qel_nomark.idx_qel_nomark_leases_0_state_hb'), NULL,
            'an unmarked schema keeps it');
DROP TABLE qel_exp.leases_extra;

-- Failed-row index on every done partition of a marked substrate.
DROP INDEX qel_exp.idx_qel_exp_done_1_failed_queue, qel_exp.idx_qel_exp_done_3_failed_queue,
           qel_nomark.idx_qel_nomark_done_0_failed_queue;
\ir ../../../migrations/include/substrate/failed_done_entry_indexes.sql
SELECT is(pg_get_indexdef('qel_exp.idx_qel_exp_done_3_failed_queue'::regclass),
          'CREATE INDEX idx_qel_exp_done_3_failed_queue ON qel_exp.done_entries_3 USING btree (queue) WHERE (state = ''failed''::qel.job_state)',
          'the failed-row index is created where it is missing');
SELECT isnt(to_regclass('qel_exp.idx_qel_exp_done_1_failed_queue'), NULL, 'on every slot');
SELECT is(to_regclass('qel_nomark.idx_qel_nomark_done_0_failed_queue'), NULL, 'but not in an unmarked schema');

-- Failed rollups.
ALTER TABLE qel_exp.queue_terminal_rollups DROP COLUMN pruned_failed_count;
ALTER TABLE qel_nomark.queue_terminal_rollups DROP COLUMN pruned_failed_count;
INSERT INTO qel_exp.queue_terminal_rollups (queue, priority, pruned_completed_count) VALUES ('mail', 2, 4);
\ir ../../../migrations/include/substrate/rollup_pruned_failed_count.sql
SELECT results_eq($$SELECT pruned_completed_count, pruned_failed_count FROM qel_exp.queue_terminal_rollups$$,
                  $$VALUES (4::bigint, 0::bigint)$$,
                  'rollups of a marked substrate gain pruned_failed_count, existing rows at 0');
SELECT ok(NOT pg_temp.has_column('qel_nomark.queue_terminal_rollups', 'pruned_failed_count'),
          'an unmarked schema''s rollups are not touched');

-- A marker function of another signature does not count either.
CREATE FUNCTION qel_nomark.claim_ready_runtime(p_queue TEXT, p_max_batch INT, p_deadline_secs DOUBLE PRECISION,
                                               p_aging_secs DOUBLE PRECISION)
RETURNS BIGINT LANGUAGE sql AS $$ SELECT 0::bigint $$;
\ir ../../../migrations/include/substrate/rollup_pruned_failed_count.sql
SELECT ok(NOT pg_temp.has_column('qel_nomark.queue_terminal_rollups', 'pruned_failed_count'),
          'nor those of a schema whose allocator has another signature');

SELECT * FROM finish();
ROLLBACK;

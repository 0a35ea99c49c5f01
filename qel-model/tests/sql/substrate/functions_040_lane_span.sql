-- The lane span of compact claim and completion batches: a batch covers the
-- positions of its own lanes from its lowest to its highest lane sequence
-- and nothing of other lanes, and every substrate indexes it on every slot.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(9);

CREATE FUNCTION pg_temp.covers(p_lane_seqs BIGINT[], p_slot INT, p_generation BIGINT, p_queue TEXT,
                               p_shard SMALLINT, p_lane_seq BIGINT)
RETURNS BOOLEAN LANGUAGE sql AS $$
    SELECT qel.queue_storage_lane_span(0, 4, 'mail', 1::smallint, p_lane_seqs)
           @> qel.queue_storage_lane_position(p_slot, p_generation, p_queue, p_shard, p_lane_seq)
$$;

SELECT results_eq(
    $$SELECT lane, pg_temp.covers('{7,3,5}', 0, 4, 'mail', 1::smallint, lane) FROM generate_series(2::bigint, 8) AS lane$$,
    $$VALUES (2::bigint, FALSE), (3, TRUE), (4, TRUE), (5, TRUE), (6, TRUE), (7, TRUE), (8, FALSE)$$,
    'a batch covers its lanes from the lowest to the highest, in any order');
SELECT results_eq(
    $$SELECT pg_temp.covers('{3,7}', s, g, q, sh, 5)
        FROM (VALUES (1, 4::bigint, 'mail', 1::smallint), (0, 5, 'mail', 1::smallint),
                     (0, 4, 'mails', 1::smallint), (0, 4, 'mail', 0::smallint)) AS o(s, g, q, sh)$$,
    $$VALUES (FALSE), (FALSE), (FALSE), (FALSE)$$,
    'it covers nothing of another slot, generation, queue or shard');
SELECT ok(NOT pg_temp.covers('{9223372036854775807}', 0, 4, 'mail', 1::smallint, -9223372036854775808)
          AND pg_temp.covers('{9223372036854775807}', 0, 4, 'mail', 1::smallint, 9223372036854775807)
          AND NOT pg_temp.covers('{-9223372036854775808}', 0, 4, 'mail', 2::smallint, 9223372036854775807),
          'the whole range of lane sequences stays inside its own lanes');
SELECT is(qel.queue_storage_lane_span(0, 4, 'mail', 1::smallint, '{}'), 'empty'::numrange,
          'an empty batch covers nothing');
SELECT is(qel.queue_storage_lane_span(0, 4, 'mail', 1::smallint, NULL), NULL, 'no lanes, no span');
SELECT is(qel.queue_storage_lane_span(0, 4, 'mail', 1::smallint, '{3,NULL,5}'),
          qel.queue_storage_lane_span(0, 4, 'mail', 1::smallint, '{3,5}'), 'a missing lane adds nothing');
SELECT results_eq(
    $$SELECT p.provolatile::text, p.proparallel::text FROM pg_proc AS p
       WHERE p.oid IN ('qel.queue_storage_lane_span(integer,bigint,text,smallint,bigint[])'::regprocedure,
                       'qel.queue_storage_lane_position(integer,bigint,text,smallint,bigint)'::regprocedure)$$,
    $$VALUES ('i', 's'), ('i', 's')$$,
    'both are immutable and parallel safe, as expressions of indexes must be');

-- Every slot's partition of both batch tables is indexed on it, also in a
-- custom substrate.
SELECT qel.install_queue_storage_substrate('qel_span', 4, 2, 2, TRUE);
SELECT results_eq(
    $$SELECT n.nspname::text COLLATE "default", count(*) FILTER (WHERE t.relname LIKE 'lease_claim_batches%'),
             count(*) FILTER (WHERE t.relname LIKE 'receipt_completion_batches%')
        FROM pg_index AS x
        JOIN pg_class AS i ON i.oid = x.indexrelid
        JOIN pg_class AS t ON t.oid = x.indrelid
        JOIN pg_namespace AS n ON n.oid = t.relnamespace
       WHERE n.nspname IN ('qel', 'qel_span') AND i.relname LIKE '%_lane_span'
         AND pg_get_indexdef(x.indexrelid) LIKE '%USING gist (qel.queue_storage_lane_span(ready_slot, ready_generation, queue, enqueue_shard, lane_seqs))'
       GROUP BY 1 ORDER BY 1$$,
    $$VALUES ('qel', 8::bigint, 16::bigint), ('qel_span', 2, 4)$$,
    'every claim-slot and queue-slot partition of the batch tables has its lane-span index');

-- The index finds the batch that holds a ready row's lane.
INSERT INTO qel_span.receipt_completion_batches (ready_slot, ready_generation, claim_slot, queue, priority,
                                                 completed_count, job_ids, run_leases, lane_seqs, attempts,
                                                 attempted_ats)
SELECT 2, 0, 0, 'mail', 2, 2, ARRAY[g, g + 1], '{1,1}', ARRAY[g * 2, g * 2 + 1], '{1,1}', ARRAY[now(), now()]
FROM generate_series(1, 500) AS g;
SET LOCAL enable_seqscan = off;
SELECT results_eq(
    $$SELECT job_ids FROM qel_span.receipt_completion_batches
       WHERE qel.queue_storage_lane_span(ready_slot, ready_generation, queue, enqueue_shard, lane_seqs)
             @> qel.queue_storage_lane_position(2, 0, 'mail', 0::smallint, 301)$$,
    $$VALUES ('{150,151}'::bigint[])$$,
    'a lane position finds the one batch that covers it');
RESET enable_seqscan;

SELECT * FROM finish();
ROLLBACK;

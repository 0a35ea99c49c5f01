-- Where a compact claim or completion batch lies in the ready ring, as one
-- indexable value: the batch's lanes (ready slot, generation, queue and
-- enqueue shard) map to a key of their own, and the batch covers the span
-- from its lowest to its highest lane sequence within that key. A ready row
-- of the same lanes whose position lies outside the span is in no item of
-- the batch; one inside may be (the items are then read to be sure). This is
-- what lets a job be found in the batches by its ready row, without reading
-- every batch of its slot; successful completions and claims pay one index
-- entry per batch for it, not one per job.
--
-- Both functions back expression indexes of every substrate: their results
-- must never change for the same arguments. Lane priority is left out of the
-- key because a claim batch carries the effective (aged) priority.
CREATE OR REPLACE FUNCTION qel.queue_storage_lane_position(
    p_ready_slot INT, p_ready_generation BIGINT, p_queue TEXT, p_enqueue_shard SMALLINT, p_lane_seq BIGINT)
RETURNS NUMERIC
LANGUAGE plpgsql
IMMUTABLE
STRICT
PARALLEL SAFE
SET search_path = pg_catalog
AS $$
BEGIN
    -- Every key owns a stretch of 2^64 positions, wide enough for any lane
    -- sequence, so the stretches of two keys never overlap.
    RETURN hashtextextended(p_ready_slot::text || ':' || p_ready_generation::text || ':'
                            || p_queue || ':' || p_enqueue_shard::text, 0)::numeric
           * 18446744073709551616 + p_lane_seq;
END
$$;

CREATE OR REPLACE FUNCTION qel.queue_storage_lane_span(
    p_ready_slot INT, p_ready_generation BIGINT, p_queue TEXT, p_enqueue_shard SMALLINT, p_lane_seqs BIGINT[])
RETURNS NUMRANGE
LANGUAGE plpgsql
IMMUTABLE
STRICT
PARALLEL SAFE
SET search_path = pg_catalog
AS $$
DECLARE
    v_lane BIGINT;
    v_low BIGINT;
    v_high BIGINT;
BEGIN
    FOREACH v_lane IN ARRAY p_lane_seqs LOOP
        IF v_low IS NULL OR v_lane < v_low THEN v_low := v_lane; END IF;
        IF v_high IS NULL OR v_lane > v_high THEN v_high := v_lane; END IF;
    END LOOP;
    IF v_low IS NULL THEN
        RETURN 'empty'::numrange;
    END IF;
    RETURN numrange(qel.queue_storage_lane_position(p_ready_slot, p_ready_generation, p_queue, p_enqueue_shard, v_low),
                    qel.queue_storage_lane_position(p_ready_slot, p_ready_generation, p_queue, p_enqueue_shard, v_high) + 1);
END
$$;

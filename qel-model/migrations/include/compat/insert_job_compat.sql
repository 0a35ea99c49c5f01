-- Producer entry point over either engine: canonical tables while routing
-- names no substrate, the ready ring or the deferred table of the active
-- substrate otherwise. The ordering key only chooses the enqueue shard.
DROP FUNCTION IF EXISTS qel.insert_job_compat(
    TEXT, TEXT, JSONB, qel.job_state, SMALLINT, SMALLINT, TIMESTAMPTZ, JSONB,
    TEXT[], BYTEA, BIT(8));

CREATE OR REPLACE FUNCTION qel.insert_job_compat(
    p_kind          TEXT,
    p_queue         TEXT          DEFAULT 'default',
    p_args          JSONB         DEFAULT '{}',
    p_state         qel.job_state DEFAULT 'available',
    p_priority      SMALLINT      DEFAULT 2,
    p_max_attempts  SMALLINT      DEFAULT 25,
    p_run_at        TIMESTAMPTZ   DEFAULT NULL,
    p_metadata      JSONB         DEFAULT '{}',
    p_tags          TEXT[]        DEFAULT '{}',
    p_unique_key    BYTEA         DEFAULT NULL,
    p_unique_states BIT(8)        DEFAULT NULL,
    p_ordering_key  BYTEA         DEFAULT NULL)
RETURNS qel.jobs
LANGUAGE plpgsql
VOLATILE
SET search_path = pg_catalog, qel, public
AS $fn$
DECLARE
    v_queue        TEXT          := COALESCE(p_queue, 'default');
    v_args         JSONB         := COALESCE(p_args, '{}'::jsonb);
    v_state        qel.job_state := COALESCE(p_state, 'available'::qel.job_state);
    v_priority     SMALLINT      := COALESCE(p_priority, 2::smallint);
    v_max_attempts SMALLINT      := COALESCE(p_max_attempts, 25::smallint);
    v_run_at       TIMESTAMPTZ   := COALESCE(p_run_at, clock_timestamp());
    v_metadata     JSONB         := COALESCE(p_metadata, '{}'::jsonb);
    v_tags         TEXT[]        := COALESCE(p_tags, ARRAY[]::text[]);
    v_created_at   TIMESTAMPTZ   := clock_timestamp();
    v_schema       TEXT;
    v_result       qel.jobs;
    v_id           BIGINT;
    v_payload      JSONB;
    v_states_text  TEXT          := p_unique_states::text;
    v_shards       INT;
    v_shard        SMALLINT;
    v_hash         NUMERIC;
    v_lane_ready   BOOLEAN;
    v_segmented    BOOLEAN;
    v_lane_seq     BIGINT;
    v_slot         INT;
    v_generation   BIGINT;
    v_channel      TEXT;
    i              INT;
BEGIN
    IF length(p_kind) > 200 THEN
        RAISE EXCEPTION 'job kind length must be <= 200 characters' USING ERRCODE = '23514';
    END IF;
    IF length(v_queue) > 200 THEN
        RAISE EXCEPTION 'queue name length must be <= 200 characters' USING ERRCODE = '23514';
    END IF;
    IF v_priority NOT BETWEEN 1 AND 4 THEN
        RAISE EXCEPTION 'priority must be between 1 and 4' USING ERRCODE = '23514';
    END IF;
    IF v_max_attempts NOT BETWEEN 1 AND 1000 THEN
        RAISE EXCEPTION 'max_attempts must be between 1 and 1000' USING ERRCODE = '23514';
    END IF;
    IF cardinality(v_tags) > 20 THEN
        RAISE EXCEPTION 'job tags must contain at most 20 values' USING ERRCODE = '23514';
    END IF;

    -- Held until commit, so that an engine change (abort, enter, finalize)
    -- waits for this job to land where it was routed instead of stranding it.
    PERFORM pg_advisory_xact_lock_shared(hashtextextended('qel.storage_transition.routing', 0));
    v_schema := qel.active_queue_storage_schema();

    IF v_schema IS NULL THEN
        -- The tables' defaults and triggers supply the id, created_at, the
        -- unique claim and the queue notification.
        IF v_state IN ('scheduled', 'retryable') THEN
            INSERT INTO qel.scheduled_jobs (kind, queue, args, state, priority, max_attempts,
                                            run_at, metadata, tags, unique_key, unique_states)
            VALUES (p_kind, v_queue, v_args, v_state, v_priority, v_max_attempts,
                    v_run_at, v_metadata, v_tags, p_unique_key, p_unique_states)
            RETURNING * INTO v_result;
        ELSE
            INSERT INTO qel.jobs_hot (kind, queue, args, state, priority, max_attempts,
                                      run_at, metadata, tags, unique_key, unique_states)
            VALUES (p_kind, v_queue, v_args, v_state, v_priority, v_max_attempts,
                    v_run_at, v_metadata, v_tags, p_unique_key, p_unique_states)
            RETURNING * INTO v_result;
        END IF;
        RETURN v_result;
    END IF;

    IF v_state NOT IN ('available', 'scheduled', 'retryable') THEN
        RAISE EXCEPTION 'queue storage does not support initial state %', v_state
            USING ERRCODE = '22023';
    END IF;

    -- The substrate's tables are named unqualified from here on, resolved
    -- through a search path that puts the substrate first: the statements
    -- are then planned once per session and substrate instead of on every
    -- row. The function's own search_path setting is restored on return.
    -- Objects that an older substrate may lack are looked up in it first,
    -- so that a missing one never resolves to the default substrate's.
    PERFORM set_config('search_path', format('%I, qel, public', v_schema), true);

    v_id := nextval('job_id_seq');

    -- Claim before writing the job: a duplicate key fails on the unique
    -- index (23505) and nothing of the job is written.
    IF p_unique_key IS NOT NULL AND p_unique_states IS NOT NULL
       AND qel.job_state_in_bitmask(p_unique_states, v_state) THEN
        INSERT INTO qel.job_unique_claims (unique_key, job_id) VALUES (p_unique_key, v_id);
    END IF;

    v_payload := jsonb_build_object('metadata', v_metadata,
                                    'tags', to_jsonb(v_tags),
                                    'errors', '[]'::jsonb,
                                    'progress', NULL);

    IF v_state = 'available' THEN
        -- Read through to_jsonb so that a queue_meta without the shard column
        -- (an older schema) still reads as one shard.
        SELECT COALESCE((to_jsonb(meta) ->> 'enqueue_shards')::int, 1)
        INTO v_shards
        FROM qel.queue_meta AS meta
        WHERE meta.queue = v_queue;
        v_shards := GREATEST(COALESCE(v_shards, 1), 1);

        IF p_ordering_key IS NOT NULL THEN
            -- Same key, same shard: a 64-bit multiplicative hash of the bytes.
            v_hash := 14695981039346656037;
            FOR i IN 0 .. length(p_ordering_key) - 1 LOOP
                v_hash := mod(v_hash * 1099511628211 + get_byte(p_ordering_key, i),
                              18446744073709551616);
            END LOOP;
            v_shard := mod(v_hash, v_shards)::smallint;
        ELSE
            v_shard := mod(pg_backend_pid(), v_shards)::smallint;
        END IF;

        -- A substrate with a segment map has every lane function as well;
        -- one look-up stands for all of them.
        v_segmented := to_regclass(format('%I.%I', v_schema, 'ready_segments')) IS NOT NULL;

        -- First insert into a lane creates its registry rows and sequences.
        -- Concurrent creators would race on creating the same sequences, so
        -- creation runs under the lane lock that every lane creator takes.
        v_lane_ready := EXISTS (
            SELECT 1
              FROM queue_enqueue_heads AS e
              JOIN queue_claim_heads AS c
                ON c.queue = e.queue AND c.priority = e.priority
               AND c.enqueue_shard = e.enqueue_shard
             WHERE e.queue = v_queue AND e.priority = v_priority AND e.enqueue_shard = v_shard
               AND e.seq_name IS NOT NULL AND c.seq_name IS NOT NULL);

        IF NOT v_lane_ready THEN
            PERFORM pg_advisory_xact_lock(hashtextextended(
                format('%s:%s:%s:%s', v_schema, v_queue, v_priority, v_shard), 0));
            INSERT INTO queue_lanes (queue, priority) VALUES (v_queue, v_priority)
            ON CONFLICT ON CONSTRAINT queue_lanes_pkey DO NOTHING;
            INSERT INTO queue_enqueue_heads (queue, priority, enqueue_shard)
            VALUES (v_queue, v_priority, v_shard) ON CONFLICT DO NOTHING;
            INSERT INTO queue_claim_heads (queue, priority, enqueue_shard)
            VALUES (v_queue, v_priority, v_shard) ON CONFLICT DO NOTHING;
            IF v_segmented OR to_regprocedure(format('%I.ensure_lane_sequences(text, smallint, smallint)',
                                                     v_schema)) IS NOT NULL THEN
                PERFORM ensure_lane_sequences(v_queue, v_priority, v_shard);
            END IF;
        END IF;

        IF v_segmented OR to_regprocedure(format('%I.reserve_enqueue_seq(text, smallint, smallint, bigint)',
                                                 v_schema)) IS NOT NULL THEN
            v_lane_seq := reserve_enqueue_seq(v_queue, v_priority, v_shard, 1);
        ELSE
            UPDATE queue_enqueue_heads AS heads SET next_seq = heads.next_seq + 1
             WHERE heads.queue = v_queue AND heads.priority = v_priority
               AND heads.enqueue_shard = v_shard
            RETURNING heads.next_seq - 1 INTO v_lane_seq;
        END IF;

        SELECT ring.current_slot, ring.generation INTO v_slot, v_generation
          FROM queue_ring_state AS ring WHERE ring.singleton;

        INSERT INTO ready_entries
            (ready_slot, ready_generation, job_id, kind, queue, args, priority,
             attempt, run_lease, max_attempts, lane_seq, enqueue_shard, run_at,
             attempted_at, created_at, unique_key, unique_states, payload)
        VALUES (v_slot, v_generation, v_id, p_kind, v_queue, v_args, v_priority, 0, 0,
                v_max_attempts, v_lane_seq, v_shard, v_run_at, NULL, v_created_at,
                p_unique_key, v_states_text, v_payload);

        IF v_segmented THEN
            INSERT INTO ready_segments
                (ready_slot, ready_generation, queue, priority, enqueue_shard,
                 first_lane_seq, next_lane_seq, first_run_at)
            VALUES (v_slot, v_generation, v_queue, v_priority, v_shard,
                    v_lane_seq, v_lane_seq + 1, v_run_at)
            ON CONFLICT (ready_slot, ready_generation, queue, priority,
                         enqueue_shard, first_lane_seq) DO NOTHING;
        END IF;

        -- A channel name is at most 63 bytes; LISTEN cuts a longer one the
        -- same way, so a queue with a long name still wakes its workers
        -- instead of failing the insert.
        v_channel := 'qel:' || v_queue;
        WHILE octet_length(v_channel) > 63 LOOP
            v_channel := left(v_channel, -1);
        END LOOP;
        PERFORM pg_notify(v_channel, '');
    ELSE
        INSERT INTO deferred_jobs
            (job_id, kind, queue, args, state, priority, attempt, run_lease,
             max_attempts, run_at, attempted_at, finalized_at, created_at,
             unique_key, unique_states, payload)
        VALUES (v_id, p_kind, v_queue, v_args, v_state, v_priority, 0, 0, v_max_attempts,
                v_run_at, NULL, NULL, v_created_at, p_unique_key, v_states_text, v_payload);
    END IF;

    v_result.id                   := v_id;
    v_result.kind                 := p_kind;
    v_result.queue                := v_queue;
    v_result.args                 := v_args;
    v_result.state                := v_state;
    v_result.priority             := v_priority;
    v_result.attempt              := 0;
    v_result.max_attempts         := v_max_attempts;
    v_result.run_at               := v_run_at;
    v_result.heartbeat_at         := NULL;
    v_result.deadline_at          := NULL;
    v_result.attempted_at         := NULL;
    v_result.finalized_at         := NULL;
    v_result.created_at           := v_created_at;
    v_result.errors               := ARRAY[]::jsonb[];
    v_result.metadata             := v_metadata;
    v_result.tags                 := v_tags;
    v_result.unique_key           := p_unique_key;
    v_result.unique_states        := p_unique_states;
    v_result.callback_id          := NULL;
    v_result.callback_timeout_at  := NULL;
    v_result.callback_filter      := NULL;
    v_result.callback_on_complete := NULL;
    v_result.callback_on_fail     := NULL;
    v_result.callback_transform   := NULL;
    v_result.run_lease            := 0;
    v_result.progress             := NULL;
    RETURN v_result;
END
$fn$;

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

    EXECUTE format('SELECT nextval(%L)', format('%I.%I', v_schema, 'job_id_seq')) INTO v_id;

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

        -- First insert into a lane creates its registry rows and sequences.
        -- Concurrent creators would race on creating the same sequences, so
        -- creation runs under the lane lock that every lane creator takes.
        EXECUTE format(
            'SELECT EXISTS (SELECT 1 FROM %1$I.queue_enqueue_heads AS e
                            JOIN %1$I.queue_claim_heads AS c
                              ON c.queue = e.queue AND c.priority = e.priority
                             AND c.enqueue_shard = e.enqueue_shard
                            WHERE e.queue = $1 AND e.priority = $2 AND e.enqueue_shard = $3
                              AND e.seq_name IS NOT NULL AND c.seq_name IS NOT NULL)',
            v_schema)
        INTO v_lane_ready USING v_queue, v_priority, v_shard;

        IF NOT v_lane_ready THEN
            PERFORM pg_advisory_xact_lock(hashtextextended(
                format('%s:%s:%s:%s', v_schema, v_queue, v_priority, v_shard), 0));
            EXECUTE format('INSERT INTO %I.queue_lanes (queue, priority) VALUES ($1, $2)
                            ON CONFLICT ON CONSTRAINT queue_lanes_pkey DO NOTHING', v_schema)
                USING v_queue, v_priority;
            EXECUTE format('INSERT INTO %I.queue_enqueue_heads (queue, priority, enqueue_shard)
                            VALUES ($1, $2, $3) ON CONFLICT DO NOTHING', v_schema)
                USING v_queue, v_priority, v_shard;
            EXECUTE format('INSERT INTO %I.queue_claim_heads (queue, priority, enqueue_shard)
                            VALUES ($1, $2, $3) ON CONFLICT DO NOTHING', v_schema)
                USING v_queue, v_priority, v_shard;
            IF to_regprocedure(format('%I.ensure_lane_sequences(text, smallint, smallint)',
                                      v_schema)) IS NOT NULL THEN
                EXECUTE format('SELECT %I.ensure_lane_sequences($1, $2, $3)', v_schema)
                    USING v_queue, v_priority, v_shard;
            END IF;
        END IF;

        IF to_regprocedure(format('%I.reserve_enqueue_seq(text, smallint, smallint, bigint)',
                                  v_schema)) IS NOT NULL THEN
            EXECUTE format('SELECT %I.reserve_enqueue_seq($1, $2, $3, 1)', v_schema)
                INTO v_lane_seq USING v_queue, v_priority, v_shard;
        ELSE
            EXECUTE format('UPDATE %I.queue_enqueue_heads SET next_seq = next_seq + 1
                            WHERE queue = $1 AND priority = $2 AND enqueue_shard = $3
                            RETURNING next_seq - 1', v_schema)
                INTO v_lane_seq USING v_queue, v_priority, v_shard;
        END IF;

        EXECUTE format('SELECT current_slot, generation FROM %I.queue_ring_state WHERE singleton',
                       v_schema)
            INTO v_slot, v_generation;

        EXECUTE format(
            'INSERT INTO %I.ready_entries
                 (ready_slot, ready_generation, job_id, kind, queue, args, priority,
                  attempt, run_lease, max_attempts, lane_seq, enqueue_shard, run_at,
                  attempted_at, created_at, unique_key, unique_states, payload)
             VALUES ($1, $2, $3, $4, $5, $6, $7, 0, 0, $8, $9, $10, $11, NULL, $12,
                     $13, $14, $15)', v_schema)
            USING v_slot, v_generation, v_id, p_kind, v_queue, v_args, v_priority,
                  v_max_attempts, v_lane_seq, v_shard, v_run_at, v_created_at,
                  p_unique_key, v_states_text, v_payload;

        IF to_regclass(format('%I.%I', v_schema, 'ready_segments')) IS NOT NULL THEN
            EXECUTE format(
                'INSERT INTO %I.ready_segments
                     (ready_slot, ready_generation, queue, priority, enqueue_shard,
                      first_lane_seq, next_lane_seq, first_run_at)
                 VALUES ($1, $2, $3, $4, $5, $6, $6 + 1, $7)
                 ON CONFLICT (ready_slot, ready_generation, queue, priority,
                              enqueue_shard, first_lane_seq) DO NOTHING', v_schema)
                USING v_slot, v_generation, v_queue, v_priority, v_shard, v_lane_seq, v_run_at;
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
        EXECUTE format(
            'INSERT INTO %I.deferred_jobs
                 (job_id, kind, queue, args, state, priority, attempt, run_lease,
                  max_attempts, run_at, attempted_at, finalized_at, created_at,
                  unique_key, unique_states, payload)
             VALUES ($1, $2, $3, $4, $5, $6, 0, 0, $7, $8, NULL, NULL, $9, $10, $11, $12)',
            v_schema)
            USING v_id, p_kind, v_queue, v_args, v_state, v_priority, v_max_attempts,
                  v_run_at, v_created_at, p_unique_key, v_states_text, v_payload;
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

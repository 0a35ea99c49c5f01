-- The one installer behind every path that creates or refreshes a queue-storage
-- substrate: the default schema's migration step, the refresh migrations and
-- `storage prepare-queue-storage-schema`.
--
-- It only ever adds, converts in place and backfills, because worker runtimes
-- may be running against the substrate while it refreshes it. For the same
-- reason a refresh of a current substrate avoids DDL that would take strong
-- locks for nothing: columns, indexes, defaults and NOT NULL are only touched
-- when the catalog says they are missing.
CREATE OR REPLACE FUNCTION qel.install_queue_storage_substrate(
    p_schema TEXT,
    p_queue_slot_count INT DEFAULT 16,
    p_lease_slot_count INT DEFAULT 8,
    p_claim_slot_count INT DEFAULT 8,
    p_lease_claim_receipts BOOLEAN DEFAULT TRUE
)
RETURNS VOID
LANGUAGE plpgsql
SECURITY INVOKER
SET search_path = pg_catalog, qel, public
AS $install$
DECLARE
    s CONSTANT TEXT := p_schema;
    v_saved_min_messages TEXT;
    v_name TEXT;
    v_longest TEXT;
    v_relkind "char";
    v_rel REGCLASS;
    v_slot INT;
    v_entry TEXT[];
    v_pk_name TEXT;
    v_pk_has_bucket BOOLEAN;
    v_counts_have_rows BOOLEAN;
    v_done_has_rows BOOLEAN;
    v_common_columns TEXT;
    v_seq TEXT;
    v_legacy TEXT;
    r RECORD;
BEGIN
    -- Argument checks come first: a refused install must change nothing.
    IF p_schema IS NULL OR p_schema !~ '^[a-z_][a-z0-9_]*$' THEN
        RAISE EXCEPTION 'install_queue_storage_substrate: schema name must match ^[a-z_][a-z0-9_]*$; got %', p_schema
            USING ERRCODE = '22023';
    END IF;
    IF p_queue_slot_count IS NULL OR p_queue_slot_count < 4 THEN
        RAISE EXCEPTION 'install_queue_storage_substrate: queue_slot_count must be >= 4; got %', p_queue_slot_count
            USING ERRCODE = '22023';
    END IF;
    IF p_lease_slot_count IS NULL OR p_lease_slot_count < 2 THEN
        RAISE EXCEPTION 'install_queue_storage_substrate: lease_slot_count must be >= 2; got %', p_lease_slot_count
            USING ERRCODE = '22023';
    END IF;
    IF p_claim_slot_count IS NULL OR p_claim_slot_count < 2 THEN
        RAISE EXCEPTION 'install_queue_storage_substrate: claim_slot_count must be >= 2; got %', p_claim_slot_count
            USING ERRCODE = '22023';
    END IF;
    IF p_lease_claim_receipts IS NULL THEN
        RAISE EXCEPTION 'install_queue_storage_substrate: lease_claim_receipts must not be NULL'
            USING ERRCODE = '22023';
    END IF;

    -- PostgreSQL truncates names beyond 63 bytes with only a notice. Two
    -- truncated index names can then coincide, and CREATE INDEX IF NOT EXISTS
    -- would skip the second index (or DROP INDEX IF EXISTS hit the wrong one)
    -- without an error. Every index name below embeds the schema, so refuse
    -- schema names that push the longest of them past the limit.
    SELECT n INTO v_longest
    FROM unnest(ARRAY[
        format('idx_%s_lease_claim_closure_batches_%s_receipt_ranges', s, p_claim_slot_count - 1),
        format('idx_%s_lease_claim_closure_batches_%s_receipt_ids', s, p_claim_slot_count - 1),
        format('idx_%s_lease_claim_batches_%s_receipt_ranges', s, p_claim_slot_count - 1),
        format('idx_%s_lease_claim_batches_%s_rescue_cursor', s, p_claim_slot_count - 1),
        format('idx_%s_ready_claim_attempt_batches_%s_claim_slot', s, p_queue_slot_count - 1),
        format('idx_%s_receipt_completion_batches_%s_job_ids', s, p_queue_slot_count - 1),
        format('idx_%s_receipt_completion_tombstones_%s_job', s, p_queue_slot_count - 1),
        format('idx_%s_ready_tombstones_%s_lane_shard', s, p_queue_slot_count - 1),
        format('idx_%s_done_%s_failed_queue', s, p_queue_slot_count - 1),
        format('idx_%s_leases_%s_state_callback_timeout', s, p_lease_slot_count - 1),
        format('idx_%s_queue_terminal_live_counts_queue', s),
        format('idx_%s_queue_claimer_leases_owner', s),
        format('idx_%s_lease_claims_deadline_cursor', s)
    ]) AS n
    ORDER BY octet_length(n) DESC
    LIMIT 1;
    IF octet_length(v_longest) > 63 THEN
        RAISE EXCEPTION 'install_queue_storage_substrate: schema name is too long; derived index name % exceeds 63 bytes; got %',
            v_longest, p_schema
            USING ERRCODE = '22023',
                  HINT = 'Use a shorter queue-storage schema name.';
    END IF;

    PERFORM pg_advisory_xact_lock(hashtextextended(format('qel.queue_storage.install:%I', p_schema), 0));

    IF p_schema = 'qel' THEN
        IF p_lease_claim_receipts IS NOT TRUE THEN
            RAISE EXCEPTION 'install_queue_storage_substrate: the default ''qel'' substrate requires lease_claim_receipts=TRUE'
                USING ERRCODE = '22023',
                      HINT = 'Use a custom queue-storage schema if you need lease_claim_receipts=FALSE; the default qel schema is migration-owned and default-shaped.';
        END IF;
        IF (p_queue_slot_count, p_lease_slot_count, p_claim_slot_count) IS DISTINCT FROM (16, 8, 8) THEN
            RAISE EXCEPTION 'install_queue_storage_substrate: the default ''qel'' substrate must use the default slot counts (queue=16, lease=8, claim=8); got (queue=%, lease=%, claim=%)',
                p_queue_slot_count, p_lease_slot_count, p_claim_slot_count
                USING ERRCODE = '22023',
                      HINT = 'Use a custom queue-storage schema if you need non-default slot counts; the default qel schema is migration-owned and default-shaped.';
        END IF;
    END IF;

    -- A refresh re-states hundreds of objects that already exist; their
    -- "already exists, skipping" notices would bury anything worth reading.
    -- The setting is put back before returning, and an error rolls it back.
    v_saved_min_messages := current_setting('client_min_messages');
    PERFORM set_config('client_min_messages', 'warning', true);

    ---------------------------------------------------------------------------
    -- 1. Schema and job ids.
    EXECUTE format('CREATE SCHEMA IF NOT EXISTS %I', s);
    EXECUTE format('CREATE SEQUENCE IF NOT EXISTS %I.job_id_seq', s);

    ---------------------------------------------------------------------------
    -- 2. The three rings. A later install never rewrites a ring state row:
    -- the slot counts of the first install stay authoritative.
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.queue_ring_state (
            singleton BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (singleton),
            current_slot INT NOT NULL,
            generation BIGINT NOT NULL,
            slot_count INT NOT NULL,
            terminal_counter_trusted_at TIMESTAMPTZ
        )$sql$, s);
    IF NOT EXISTS (SELECT 1 FROM pg_attribute
                   WHERE attrelid = format('%I.queue_ring_state', s)::regclass
                     AND attname = 'terminal_counter_trusted_at' AND NOT attisdropped) THEN
        EXECUTE format('ALTER TABLE %I.queue_ring_state ADD COLUMN IF NOT EXISTS terminal_counter_trusted_at TIMESTAMPTZ', s);
    END IF;

    FOREACH v_name IN ARRAY ARRAY['lease_ring_state', 'claim_ring_state'] LOOP
        EXECUTE format($sql$
            CREATE TABLE IF NOT EXISTS %I.%I (
                singleton BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (singleton),
                current_slot INT NOT NULL,
                generation BIGINT NOT NULL,
                slot_count INT NOT NULL
            )$sql$, s, v_name);
    END LOOP;

    FOREACH v_entry SLICE 1 IN ARRAY ARRAY[
        ['queue_ring_state', p_queue_slot_count::text],
        ['lease_ring_state', p_lease_slot_count::text],
        ['claim_ring_state', p_claim_slot_count::text]
    ] LOOP
        EXECUTE format($sql$
            ALTER TABLE %I.%I SET (fillfactor = 50, autovacuum_vacuum_scale_factor = 0.0,
                autovacuum_vacuum_threshold = 50, autovacuum_vacuum_cost_limit = 2000,
                autovacuum_vacuum_cost_delay = 2)$sql$, s, v_entry[1]);
        EXECUTE format($sql$
            INSERT INTO %I.%I (singleton, current_slot, generation, slot_count)
            VALUES (TRUE, 0, 0, $1)
            ON CONFLICT (singleton) DO NOTHING$sql$, s, v_entry[1])
            USING v_entry[2]::int;
    END LOOP;

    FOREACH v_name IN ARRAY ARRAY['queue_ring_slots', 'lease_ring_slots'] LOOP
        EXECUTE format($sql$
            CREATE TABLE IF NOT EXISTS %I.%I (
                slot INT PRIMARY KEY,
                generation BIGINT NOT NULL
            )$sql$, s, v_name);
    END LOOP;
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.claim_ring_slots (
            slot INT PRIMARY KEY,
            generation BIGINT NOT NULL,
            rescue_cursor_claimed_at TIMESTAMPTZ NOT NULL DEFAULT '-infinity',
            rescue_cursor_job_id BIGINT NOT NULL DEFAULT 0,
            rescue_cursor_run_lease BIGINT NOT NULL DEFAULT 0,
            deadline_cursor_deadline_at TIMESTAMPTZ NOT NULL DEFAULT '-infinity',
            deadline_cursor_job_id BIGINT NOT NULL DEFAULT 0,
            deadline_cursor_run_lease BIGINT NOT NULL DEFAULT 0
        )$sql$, s);
    FOREACH v_entry SLICE 1 IN ARRAY ARRAY[
        ['rescue_cursor_claimed_at', $c$TIMESTAMPTZ NOT NULL DEFAULT '-infinity'$c$,
         'Receipt-rescue sweep cursor: claimed_at component of the last claim visited in this slot; stale unclosed claims stop advancement until rescue closes them, and fresh claims are revisited after wrap.'],
        ['rescue_cursor_job_id', 'BIGINT NOT NULL DEFAULT 0',
         'Receipt-rescue sweep cursor tie-breaker: job_id component of the last claim visited in this slot.'],
        ['rescue_cursor_run_lease', 'BIGINT NOT NULL DEFAULT 0',
         'Receipt-rescue sweep cursor tie-breaker: run_lease component of the last claim visited in this slot.'],
        ['deadline_cursor_deadline_at', $c$TIMESTAMPTZ NOT NULL DEFAULT '-infinity'$c$,
         'Receipt deadline-rescue sweep cursor: deadline_at component of the last deadline claim visited in this slot; open future deadlines stop advancement until they expire or close.'],
        ['deadline_cursor_job_id', 'BIGINT NOT NULL DEFAULT 0',
         'Receipt deadline-rescue sweep cursor tie-breaker: job_id component of the last deadline claim visited in this slot.'],
        ['deadline_cursor_run_lease', 'BIGINT NOT NULL DEFAULT 0',
         'Receipt deadline-rescue sweep cursor tie-breaker: run_lease component of the last deadline claim visited in this slot.']
    ] LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_attribute
                       WHERE attrelid = format('%I.claim_ring_slots', s)::regclass
                         AND attname = v_entry[1] AND NOT attisdropped) THEN
            EXECUTE format('ALTER TABLE %I.claim_ring_slots ADD COLUMN IF NOT EXISTS %I %s', s, v_entry[1], v_entry[2]);
        END IF;
        EXECUTE format('COMMENT ON COLUMN %I.claim_ring_slots.%I IS %L', s, v_entry[1], v_entry[3]);
    END LOOP;

    FOREACH v_name IN ARRAY ARRAY['queue_ring_slots', 'lease_ring_slots', 'claim_ring_slots'] LOOP
        EXECUTE format($sql$
            ALTER TABLE %I.%I SET (fillfactor = 70, autovacuum_vacuum_scale_factor = 0.0,
                autovacuum_vacuum_threshold = 50, autovacuum_vacuum_cost_limit = 2000,
                autovacuum_vacuum_cost_delay = 2)$sql$, s, v_name);
    END LOOP;

    ---------------------------------------------------------------------------
    -- 3. Lane registries.
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.queue_lanes (
            queue TEXT NOT NULL,
            priority SMALLINT NOT NULL,
            next_seq BIGINT NOT NULL DEFAULT 1,
            claim_seq BIGINT NOT NULL DEFAULT 1,
            pruned_completed_count BIGINT NOT NULL DEFAULT 0,
            PRIMARY KEY (queue, priority)
        )$sql$, s);
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.queue_enqueue_heads (
            queue TEXT NOT NULL,
            priority SMALLINT NOT NULL,
            enqueue_shard SMALLINT NOT NULL DEFAULT 0,
            next_seq BIGINT NOT NULL DEFAULT 1,
            seq_name TEXT,
            PRIMARY KEY (queue, priority, enqueue_shard)
        )$sql$, s);
    EXECUTE format($sql$
        ALTER TABLE %I.queue_enqueue_heads SET (fillfactor = 50, autovacuum_vacuum_scale_factor = 0.0,
            autovacuum_vacuum_threshold = 200, autovacuum_vacuum_cost_limit = 2000,
            autovacuum_vacuum_cost_delay = 2)$sql$, s);
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.queue_claim_heads (
            queue TEXT NOT NULL,
            priority SMALLINT NOT NULL,
            enqueue_shard SMALLINT NOT NULL DEFAULT 0,
            claim_seq BIGINT NOT NULL DEFAULT 1,
            seq_name TEXT,
            ready_segment_slot INT,
            ready_segment_generation BIGINT,
            ready_segment_next_lane_seq BIGINT,
            PRIMARY KEY (queue, priority, enqueue_shard)
        )$sql$, s);
    -- A cursor move names its lane by the sequence; set_sequence_next finds
    -- the lane's ready rows from it.
    EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.queue_claim_heads (seq_name)',
                   format('idx_%s_queue_claim_heads_seq_name', s), s);

    ---------------------------------------------------------------------------
    -- 4. An unpartitioned ready_segments of an older shape is moved aside; its
    -- key and indexes go so that the partitioned table can take their names.
    -- Its rows come back in step 21, once the partitions exist.
    SELECT c.relkind INTO v_relkind
    FROM pg_class AS c JOIN pg_namespace AS n ON n.oid = c.relnamespace
    WHERE n.nspname = s AND c.relname = 'ready_segments';
    IF v_relkind IS NOT NULL AND v_relkind <> 'p' THEN
        IF to_regclass(format('%I.ready_segments_unpartitioned', s)) IS NOT NULL THEN
            RAISE EXCEPTION 'install_queue_storage_substrate: cannot convert %.ready_segments while %.ready_segments_unpartitioned already exists',
                s, s
                USING ERRCODE = '55000';
        END IF;
        EXECUTE format('ALTER TABLE %I.ready_segments RENAME TO ready_segments_unpartitioned', s);
        EXECUTE format('ALTER TABLE %I.ready_segments_unpartitioned DROP CONSTRAINT IF EXISTS ready_segments_pkey', s);
        EXECUTE format('DROP INDEX IF EXISTS %I.%I', s, format('idx_%s_ready_segments_lane_next', s));
        EXECUTE format('DROP INDEX IF EXISTS %I.%I', s, format('idx_%s_ready_segments_slot', s));
    END IF;

    ---------------------------------------------------------------------------
    -- 5. Ready segments and the head columns added after the first shape.
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.ready_segments (
            ready_slot INT NOT NULL,
            ready_generation BIGINT NOT NULL,
            queue TEXT NOT NULL,
            priority SMALLINT NOT NULL,
            enqueue_shard SMALLINT NOT NULL DEFAULT 0,
            first_lane_seq BIGINT NOT NULL,
            next_lane_seq BIGINT NOT NULL,
            first_run_at TIMESTAMPTZ NOT NULL,
            created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            PRIMARY KEY (ready_slot, ready_generation, queue, priority, enqueue_shard, first_lane_seq),
            CHECK (first_lane_seq < next_lane_seq)
        ) PARTITION BY LIST (ready_slot)$sql$, s);
    EXECUTE format('COMMENT ON TABLE %I.ready_segments IS %L', s,
        'Append-only lane segment map from committed ready lane ranges to queue ring slot/generation. Claim uses this compact control plane to target a ready slot/generation before validating ready_entries; queue-ring prune truncates segment children with the matching ready slot.');
    EXECUTE format('COMMENT ON COLUMN %I.ready_segments.first_lane_seq IS %L', s,
        'Inclusive first lane sequence covered by this committed ready segment.');
    EXECUTE format('COMMENT ON COLUMN %I.ready_segments.next_lane_seq IS %L', s,
        'Exclusive upper lane sequence covered by this committed ready segment.');
    EXECUTE format('COMMENT ON COLUMN %I.ready_segments.first_run_at IS %L', s,
        'run_at timestamp shared by rows in this segment; segment construction splits on run_at so claim-time priority aging remains exact as the claim cursor advances inside the segment.');
    v_name := format('idx_%s_ready_segments_lane_next', s);
    IF to_regclass(format('%I.%I', s, v_name)) IS NULL THEN
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.ready_segments (queue, priority, enqueue_shard, next_lane_seq, first_lane_seq)', v_name, s);
    END IF;
    v_name := format('idx_%s_ready_segments_slot', s);
    IF to_regclass(format('%I.%I', s, v_name)) IS NULL THEN
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.ready_segments (ready_slot, ready_generation)', v_name, s);
    END IF;

    FOREACH v_entry SLICE 1 IN ARRAY ARRAY[
        ['queue_enqueue_heads', 'seq_name', 'TEXT'],
        ['queue_claim_heads', 'seq_name', 'TEXT'],
        ['queue_claim_heads', 'ready_segment_slot', 'INT'],
        ['queue_claim_heads', 'ready_segment_generation', 'BIGINT'],
        ['queue_claim_heads', 'ready_segment_next_lane_seq', 'BIGINT']
    ] LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_attribute
                       WHERE attrelid = format('%I.%I', s, v_entry[1])::regclass
                         AND attname = v_entry[2] AND NOT attisdropped) THEN
            EXECUTE format('ALTER TABLE %I.%I ADD COLUMN IF NOT EXISTS %I %s', s, v_entry[1], v_entry[2], v_entry[3]);
        END IF;
    END LOOP;
    EXECUTE format($sql$
        ALTER TABLE %I.queue_claim_heads SET (fillfactor = 50, autovacuum_vacuum_scale_factor = 0.0,
            autovacuum_vacuum_threshold = 200, autovacuum_vacuum_cost_limit = 2000,
            autovacuum_vacuum_cost_delay = 2)$sql$, s);

    ---------------------------------------------------------------------------
    -- 6. Lane-sequence functions and the two head triggers.
    PERFORM qel.install_queue_storage_lane_functions(s);

    ---------------------------------------------------------------------------
    -- 7. Rollups and the claimer tables of the worker runtimes.
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.queue_terminal_rollups (
            queue TEXT NOT NULL,
            priority SMALLINT NOT NULL,
            pruned_completed_count BIGINT NOT NULL DEFAULT 0,
            pruned_failed_count BIGINT NOT NULL DEFAULT 0,
            PRIMARY KEY (queue, priority)
        )$sql$, s);
    IF NOT EXISTS (SELECT 1 FROM pg_attribute
                   WHERE attrelid = format('%I.queue_terminal_rollups', s)::regclass
                     AND attname = 'pruned_failed_count' AND NOT attisdropped) THEN
        EXECUTE format('ALTER TABLE %I.queue_terminal_rollups ADD COLUMN IF NOT EXISTS pruned_failed_count BIGINT NOT NULL DEFAULT 0', s);
    END IF;
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.queue_claimer_leases (
            queue TEXT NOT NULL,
            claimer_slot SMALLINT NOT NULL,
            owner_instance_id UUID NOT NULL,
            lease_epoch BIGINT NOT NULL DEFAULT 0,
            leased_at TIMESTAMPTZ NOT NULL,
            last_claimed_at TIMESTAMPTZ NOT NULL,
            expires_at TIMESTAMPTZ NOT NULL,
            PRIMARY KEY (queue, claimer_slot)
        )$sql$, s);
    EXECUTE format($sql$
        ALTER TABLE %I.queue_claimer_leases SET (fillfactor = 50, autovacuum_vacuum_scale_factor = 0.0,
            autovacuum_vacuum_threshold = 200, autovacuum_vacuum_cost_limit = 2000,
            autovacuum_vacuum_cost_delay = 2)$sql$, s);
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.queue_claimer_state (
            queue TEXT PRIMARY KEY,
            target_claimers SMALLINT NOT NULL,
            updated_at TIMESTAMPTZ NOT NULL
        )$sql$, s);
    -- An older shape of the owner index also covered expires_at. It is
    -- rebuilt only when its definition is not the current one, so that a
    -- refresh does not lock the claimer table for nothing.
    v_name := format('idx_%s_queue_claimer_leases_owner', s);
    v_rel := to_regclass(format('%I.%I', s, v_name));
    IF v_rel IS NOT NULL
       AND pg_get_indexdef(v_rel) IS DISTINCT FROM
           format('CREATE INDEX %I ON %I.queue_claimer_leases USING btree (queue, owner_instance_id)', v_name, s) THEN
        EXECUTE format('DROP INDEX IF EXISTS %I.%I', s, v_name);
        v_rel := NULL;
    END IF;
    IF v_rel IS NULL THEN
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.queue_claimer_leases (queue, owner_instance_id)', v_name, s);
    END IF;

    ---------------------------------------------------------------------------
    -- 8. Lanes of the first shape become shard-0 heads. The head triggers
    -- (step 6) turn a raised next_seq into a reservation on the sequence.
    EXECUTE format($sql$
        INSERT INTO %1$I.queue_enqueue_heads AS h (queue, priority, enqueue_shard, next_seq)
        SELECT l.queue, l.priority, 0, l.next_seq FROM %1$I.queue_lanes AS l
        -- Heads already at or past the lane are left alone: an upsert would
        -- lock each of them against claimers until the install commits.
        WHERE NOT EXISTS (SELECT 1 FROM %1$I.queue_enqueue_heads AS x
                          WHERE x.queue = l.queue AND x.priority = l.priority AND x.enqueue_shard = 0
                            AND x.next_seq >= l.next_seq)
        ON CONFLICT (queue, priority, enqueue_shard)
        DO UPDATE SET next_seq = GREATEST(h.next_seq, EXCLUDED.next_seq)$sql$, s);
    EXECUTE format($sql$
        INSERT INTO %1$I.queue_claim_heads AS h (queue, priority, enqueue_shard, claim_seq)
        SELECT l.queue, l.priority, 0, l.claim_seq FROM %1$I.queue_lanes AS l
        WHERE NOT EXISTS (SELECT 1 FROM %1$I.queue_claim_heads AS x
                          WHERE x.queue = l.queue AND x.priority = l.priority AND x.enqueue_shard = 0
                            AND x.claim_seq >= l.claim_seq)
        ON CONFLICT (queue, priority, enqueue_shard)
        DO UPDATE SET claim_seq = GREATEST(h.claim_seq, EXCLUDED.claim_seq)$sql$, s);

    ---------------------------------------------------------------------------
    -- 9. Every lane gets its sequences, which never start below the cursor
    -- columns.
    EXECUTE format($sql$
        SELECT %1$I.ensure_lane_sequences(lanes.queue, lanes.priority, lanes.enqueue_shard)
        FROM (SELECT queue, priority, enqueue_shard FROM %1$I.queue_enqueue_heads
              UNION
              SELECT queue, priority, enqueue_shard FROM %1$I.queue_claim_heads) AS lanes$sql$, s);
    EXECUTE format($sql$
        SELECT %1$I.set_sequence_next(h.seq_name, h.next_seq) FROM %1$I.queue_enqueue_heads AS h$sql$, s);
    EXECUTE format($sql$
        SELECT %1$I.move_sequence_next(h.seq_name, h.claim_seq) FROM %1$I.queue_claim_heads AS h
        WHERE h.seq_name IS NOT NULL$sql$, s);

    ---------------------------------------------------------------------------
    -- 10. Pruned counts of the first shape move to the rollups.
    EXECUTE format($sql$
        INSERT INTO %1$I.queue_terminal_rollups AS r (queue, priority, pruned_completed_count)
        SELECT l.queue, l.priority, l.pruned_completed_count
        FROM %1$I.queue_lanes AS l
        WHERE l.pruned_completed_count > 0
        ON CONFLICT (queue, priority)
        DO UPDATE SET pruned_completed_count = GREATEST(r.pruned_completed_count, EXCLUDED.pruned_completed_count)$sql$, s);
    EXECUTE format('UPDATE %I.queue_lanes SET pruned_completed_count = 0 WHERE pruned_completed_count > 0', s);

    ---------------------------------------------------------------------------
    -- 11. Leases, receipt sequences, claims and compact claim batches.
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.leases (
            lease_slot INT NOT NULL,
            lease_generation BIGINT NOT NULL,
            ready_slot INT NOT NULL,
            ready_generation BIGINT NOT NULL,
            job_id BIGINT NOT NULL,
            queue TEXT NOT NULL,
            state qel.job_state NOT NULL DEFAULT 'running',
            priority SMALLINT NOT NULL,
            attempt SMALLINT NOT NULL DEFAULT 1,
            run_lease BIGINT NOT NULL DEFAULT 1,
            max_attempts SMALLINT NOT NULL DEFAULT 25,
            lane_seq BIGINT NOT NULL,
            enqueue_shard SMALLINT NOT NULL DEFAULT 0,
            heartbeat_at TIMESTAMPTZ,
            deadline_at TIMESTAMPTZ,
            attempted_at TIMESTAMPTZ,
            callback_id UUID,
            callback_timeout_at TIMESTAMPTZ,
            PRIMARY KEY (lease_slot, queue, priority, enqueue_shard, lane_seq)
        ) PARTITION BY LIST (lease_slot)$sql$, s);
    FOREACH v_entry SLICE 1 IN ARRAY ARRAY[
        ['state', $c$qel.job_state NOT NULL DEFAULT 'running'$c$],
        ['enqueue_shard', 'SMALLINT NOT NULL DEFAULT 0'],
        ['heartbeat_at', 'TIMESTAMPTZ'],
        ['deadline_at', 'TIMESTAMPTZ'],
        ['attempted_at', 'TIMESTAMPTZ'],
        ['callback_id', 'UUID'],
        ['callback_timeout_at', 'TIMESTAMPTZ']
    ] LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_attribute
                       WHERE attrelid = format('%I.leases', s)::regclass
                         AND attname = v_entry[1] AND NOT attisdropped) THEN
            EXECUTE format('ALTER TABLE %I.leases ADD COLUMN IF NOT EXISTS %I %s', s, v_entry[1], v_entry[2]);
        END IF;
    END LOOP;

    EXECUTE format('CREATE SEQUENCE IF NOT EXISTS %I.lease_claim_receipt_id_seq', s);
    EXECUTE format('CREATE SEQUENCE IF NOT EXISTS %I.lease_claim_batch_id_seq', s);
    EXECUTE format('CREATE SEQUENCE IF NOT EXISTS %I.lease_claim_closure_batch_id_seq', s);

    -- Plain claim tables of an older shape are moved aside as *_legacy before
    -- this function runs and copied back after it. Their key and indexes
    -- still carry the names that the partitioned tables are about to take
    -- (lease_claims_pkey, idx_<schema>_lease_claims_*): left in place, the new
    -- primary key would collide and the new indexes would be skipped as
    -- already existing. The legacy tables only serve as a copy source, so
    -- their indexes can go.
    FOREACH v_legacy IN ARRAY ARRAY['lease_claims_legacy', 'lease_claim_closures_legacy'] LOOP
        v_rel := to_regclass(format('%I.%I', s, v_legacy));
        CONTINUE WHEN v_rel IS NULL;
        FOR r IN
            SELECT con.conname
            FROM pg_constraint AS con
            WHERE con.conrelid = v_rel AND con.contype IN ('p', 'u', 'x')
        LOOP
            EXECUTE format('ALTER TABLE %I.%I DROP CONSTRAINT IF EXISTS %I', s, v_legacy, r.conname);
        END LOOP;
        FOR r IN
            SELECT ic.relname
            FROM pg_index AS i JOIN pg_class AS ic ON ic.oid = i.indexrelid
            WHERE i.indrelid = v_rel
        LOOP
            EXECUTE format('DROP INDEX IF EXISTS %I.%I', s, r.relname);
        END LOOP;
    END LOOP;

    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %1$I.lease_claims (
            claim_slot INT NOT NULL,
            receipt_id BIGINT NOT NULL DEFAULT nextval(%2$L::regclass),
            job_id BIGINT NOT NULL,
            run_lease BIGINT NOT NULL,
            ready_slot INT NOT NULL,
            ready_generation BIGINT NOT NULL,
            queue TEXT NOT NULL,
            priority SMALLINT NOT NULL,
            attempt SMALLINT NOT NULL,
            max_attempts SMALLINT NOT NULL,
            lane_seq BIGINT NOT NULL,
            enqueue_shard SMALLINT NOT NULL DEFAULT 0,
            claimed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            materialized_at TIMESTAMPTZ,
            closed_at TIMESTAMPTZ,
            deadline_at TIMESTAMPTZ,
            PRIMARY KEY (claim_slot, job_id, run_lease)
        ) PARTITION BY LIST (claim_slot)$sql$,
        s, format('%I.lease_claim_receipt_id_seq', s));

    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %1$I.lease_claim_batches (
            claim_slot INT NOT NULL,
            batch_id BIGINT NOT NULL DEFAULT nextval(%2$L::regclass),
            ready_slot INT NOT NULL,
            ready_generation BIGINT NOT NULL,
            queue TEXT NOT NULL,
            priority SMALLINT NOT NULL,
            enqueue_shard SMALLINT NOT NULL DEFAULT 0,
            claimed_count INT NOT NULL,
            job_ids BIGINT[] NOT NULL,
            run_leases BIGINT[] NOT NULL,
            receipt_ids BIGINT[] NOT NULL,
            lane_seqs BIGINT[] NOT NULL,
            attempts SMALLINT[] NOT NULL,
            max_attempts SMALLINT[] NOT NULL,
            receipt_ranges INT8MULTIRANGE NOT NULL,
            deadline_at TIMESTAMPTZ,
            claimed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            PRIMARY KEY (claim_slot, batch_id),
            CHECK (claimed_count > 0),
            CHECK (claimed_count = cardinality(job_ids)
                   AND claimed_count = cardinality(run_leases)
                   AND claimed_count = cardinality(receipt_ids)
                   AND claimed_count = cardinality(lane_seqs)
                   AND claimed_count = cardinality(attempts)
                   AND claimed_count = cardinality(max_attempts))
        ) PARTITION BY LIST (claim_slot)$sql$,
        s, format('%I.lease_claim_batch_id_seq', s));
    EXECUTE format('COMMENT ON TABLE %I.lease_claim_batches IS %L', s,
        'Append-only compact receipt-claim ledger. Zero-deadline receipt claims can store one row per claim batch here instead of one lease_claims row per job; cold paths expand by receipt_id and materialize only when needed.');
    EXECUTE format('COMMENT ON COLUMN %I.lease_claim_batches.receipt_ids IS %L', s,
        'Stable receipt identities assigned from lease_claim_receipt_id_seq for each claimed attempt in this batch. The worker handle carries these IDs through compact completion.');
    EXECUTE format('COMMENT ON COLUMN %I.lease_claim_batches.receipt_ranges IS %L', s,
        'Compact multirange derived from receipt_ids for exact indexed membership checks without unnested terminal history.');
    EXECUTE format('COMMENT ON COLUMN %I.lease_claim_batches.deadline_at IS %L', s,
        'Reserved for future compact deadline support. The initial compact claim path only uses this ledger when deadline_at is NULL; deadline-backed claims continue to write row-local lease_claims.');

    ---------------------------------------------------------------------------
    -- 12. Claims of older shapes: claim_seq was the receipt identity before
    -- receipts had their own sequence.
    v_rel := format('%I.lease_claims', s)::regclass;
    IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = v_rel AND attname = 'receipt_id' AND NOT attisdropped)
       AND EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = v_rel AND attname = 'claim_seq' AND NOT attisdropped) THEN
        EXECUTE format('ALTER TABLE %I.lease_claims RENAME COLUMN claim_seq TO receipt_id', s);
    END IF;
    FOREACH v_entry SLICE 1 IN ARRAY ARRAY[
        ['receipt_id', 'BIGINT'],
        ['enqueue_shard', 'SMALLINT NOT NULL DEFAULT 0'],
        ['closed_at', 'TIMESTAMPTZ'],
        ['deadline_at', 'TIMESTAMPTZ']
    ] LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = v_rel AND attname = v_entry[1] AND NOT attisdropped) THEN
            EXECUTE format('ALTER TABLE %I.lease_claims ADD COLUMN IF NOT EXISTS %I %s', s, v_entry[1], v_entry[2]);
        END IF;
    END LOOP;
    v_seq := format('%I.lease_claim_receipt_id_seq', s);
    IF EXISTS (SELECT 1 FROM pg_attribute
               WHERE attrelid = v_rel AND attname = 'receipt_id' AND NOT attisdropped AND NOT attnotnull) THEN
        EXECUTE format('UPDATE %I.lease_claims SET receipt_id = nextval(%L::regclass) WHERE receipt_id IS NULL', s, v_seq);
    END IF;
    -- The default is compared through the dependency on the sequence rather
    -- than by text, since the text depends on the search path.
    IF NOT EXISTS (
        SELECT 1
        FROM pg_attribute AS a
        JOIN pg_attrdef AS d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
        JOIN pg_depend AS dep ON dep.classid = 'pg_attrdef'::regclass AND dep.objid = d.oid
                             AND dep.refclassid = 'pg_class'::regclass
                             AND dep.refobjid = v_seq::regclass
        WHERE a.attrelid = v_rel AND a.attname = 'receipt_id') THEN
        EXECUTE format('ALTER TABLE %I.lease_claims ALTER COLUMN receipt_id SET DEFAULT nextval(%L::regclass)', s, v_seq);
    END IF;
    IF EXISTS (SELECT 1 FROM pg_attribute
               WHERE attrelid = v_rel AND attname = 'receipt_id' AND NOT attisdropped AND NOT attnotnull) THEN
        EXECUTE format('ALTER TABLE %I.lease_claims ALTER COLUMN receipt_id SET NOT NULL', s);
    END IF;

    ---------------------------------------------------------------------------
    -- 13. Claim partitions and the claim indexes (on the parent, so that
    -- partitions added later inherit them).
    FOR v_slot IN 0 .. p_claim_slot_count - 1 LOOP
        EXECUTE format('CREATE TABLE IF NOT EXISTS %I.%I PARTITION OF %I.lease_claims FOR VALUES IN (%s)',
            s, 'lease_claims_' || v_slot, s, v_slot);
    END LOOP;
    FOREACH v_entry SLICE 1 IN ARRAY ARRAY[
        ['stale', '(materialized_at, claimed_at, job_id)'],
        ['rescue_cursor', '(claimed_at, job_id, run_lease)'],
        ['deadline_brin', 'USING brin (deadline_at) WITH (pages_per_range = 16)'],
        ['deadline_cursor', '(deadline_at, job_id, run_lease) WHERE deadline_at IS NOT NULL'],
        ['job_run', '(job_id, run_lease)'],
        ['ready_ref', '(ready_slot, ready_generation)']
    ] LOOP
        v_name := format('idx_%s_lease_claims_%s', s, v_entry[1]);
        IF to_regclass(format('%I.%I', s, v_name)) IS NULL THEN
            EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.lease_claims %s', v_name, s, v_entry[2]);
        END IF;
    END LOOP;

    ---------------------------------------------------------------------------
    -- 14. Closures, row-local and compact.
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.lease_claim_closures (
            claim_slot INT NOT NULL,
            job_id BIGINT NOT NULL,
            run_lease BIGINT NOT NULL,
            outcome TEXT NOT NULL,
            closed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            PRIMARY KEY (claim_slot, job_id, run_lease)
        ) PARTITION BY LIST (claim_slot)$sql$, s);
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %1$I.lease_claim_closure_batches (
            claim_slot INT NOT NULL,
            ready_slot INT,
            ready_generation BIGINT,
            batch_id BIGINT NOT NULL DEFAULT nextval(%2$L::regclass),
            outcome TEXT NOT NULL,
            closed_count INT NOT NULL,
            receipt_ids BIGINT[] NOT NULL,
            receipt_ranges INT8MULTIRANGE NOT NULL,
            closed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            PRIMARY KEY (claim_slot, batch_id),
            CHECK (closed_count > 0),
            CHECK (closed_count = cardinality(receipt_ids))
        ) PARTITION BY LIST (claim_slot)$sql$,
        s, format('%I.lease_claim_closure_batch_id_seq', s));
    v_rel := format('%I.lease_claim_closure_batches', s)::regclass;
    IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = v_rel AND attname = 'receipt_ids' AND NOT attisdropped)
       AND EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = v_rel AND attname = 'claim_seqs' AND NOT attisdropped) THEN
        EXECUTE format('ALTER TABLE %I.lease_claim_closure_batches RENAME COLUMN claim_seqs TO receipt_ids', s);
    END IF;
    FOREACH v_entry SLICE 1 IN ARRAY ARRAY[
        ['receipt_ranges', 'INT8MULTIRANGE'],
        ['ready_slot', 'INT'],
        ['ready_generation', 'BIGINT']
    ] LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = v_rel AND attname = v_entry[1] AND NOT attisdropped) THEN
            EXECUTE format('ALTER TABLE %I.lease_claim_closure_batches ADD COLUMN IF NOT EXISTS %I %s', s, v_entry[1], v_entry[2]);
        END IF;
    END LOOP;
    -- Membership proofs read receipt_ranges only, so it must say exactly what
    -- receipt_ids says.
    EXECUTE format($sql$
        UPDATE %1$I.lease_claim_closure_batches AS b
        SET receipt_ranges = x.ranges
        FROM (
            SELECT b2.claim_slot, b2.batch_id,
                   COALESCE((SELECT range_agg(int8range(id, id + 1) ORDER BY id)
                             FROM unnest(b2.receipt_ids) AS id
                             WHERE id IS NOT NULL),
                            '{}'::int8multirange) AS ranges
            FROM %1$I.lease_claim_closure_batches AS b2
        ) AS x
        WHERE b.claim_slot = x.claim_slot AND b.batch_id = x.batch_id
          AND b.receipt_ranges IS DISTINCT FROM x.ranges$sql$, s);
    IF EXISTS (SELECT 1 FROM pg_attribute
               WHERE attrelid = v_rel AND attname = 'receipt_ranges' AND NOT attisdropped AND NOT attnotnull) THEN
        EXECUTE format('ALTER TABLE %I.lease_claim_closure_batches ALTER COLUMN receipt_ranges SET NOT NULL', s);
    END IF;
    EXECUTE format('COMMENT ON TABLE %I.lease_claim_closure_batches IS %L', s,
        'Append-only compact closure evidence for high-volume receipt completions. Each row closes a batch of immutable receipt claims by receipt_id, whether those claims live as row-local lease_claims rows or compact lease_claim_batches items, and is reclaimed with the matching claim-slot partition.');
    EXECUTE format('COMMENT ON COLUMN %I.lease_claim_closure_batches.receipt_ids IS %L', s,
        'Receipt identities closed by this compact batch. Kept as audit/debug data; hot closure proofs use receipt_ranges.');
    EXECUTE format('COMMENT ON COLUMN %I.lease_claim_closure_batches.receipt_ranges IS %L', s,
        'Compact multirange derived from receipt_ids for exact indexed closure membership checks. Membership is exact because receipt_id is assigned once per receipt claim from a global sequence.');
    EXECUTE format('COMMENT ON COLUMN %I.lease_claim_closure_batches.ready_slot IS %L', s,
        'Ready segment slot closed by this compact batch when all claims in the batch came from one ready segment. New compact completion batches populate this so prune can prove sealed segments by counts before falling back to per-claim closure membership checks.');
    EXECUTE format('COMMENT ON COLUMN %I.lease_claim_closure_batches.ready_generation IS %L', s,
        'Ready segment generation paired with ready_slot for exact count-based prune proofs.');
    EXECUTE format('COMMENT ON COLUMN %I.lease_claims.receipt_id IS %L', s,
        'Stable exact identity for one immutable receipt claim. Compact closure batches store receipt_id values so open-claim proofs do not need to unnest terminal history arrays.');
    EXECUTE format('COMMENT ON COLUMN %I.lease_claims.closed_at IS %L', s,
        'Row-local closure fence set by explicit and rescue closure paths. Compact successful completions do not update this column; they close claims through lease_claim_closure_batches.');

    ---------------------------------------------------------------------------
    -- 15. Claim-ring partitions of the closure and batch ledgers.
    FOR v_slot IN 0 .. p_claim_slot_count - 1 LOOP
        FOREACH v_name IN ARRAY ARRAY['lease_claim_closures', 'lease_claim_batches', 'lease_claim_closure_batches'] LOOP
            EXECUTE format('CREATE TABLE IF NOT EXISTS %I.%I PARTITION OF %I.%I FOR VALUES IN (%s)',
                s, v_name || '_' || v_slot, s, v_name, v_slot);
        END LOOP;
        EXECUTE format('DROP INDEX IF EXISTS %I.%I', s,
            format('idx_%s_lease_claim_closure_batches_%s_receipt_ids', s, v_slot));
        FOREACH v_entry SLICE 1 IN ARRAY ARRAY[
            ['lease_claim_batches', 'receipt_ranges', 'USING gist (receipt_ranges)'],
            ['lease_claim_batches', 'ready_ref', '(ready_slot, ready_generation)'],
            ['lease_claim_batches', 'rescue_cursor', '(claimed_at, batch_id)'],
            ['lease_claim_batches', 'lane_span',
             'USING gist (qel.queue_storage_lane_span(ready_slot, ready_generation, queue, enqueue_shard, lane_seqs))'],
            ['lease_claim_closure_batches', 'receipt_ranges', 'USING gist (receipt_ranges)'],
            ['lease_claim_closure_batches', 'ready_ref', '(ready_slot, ready_generation) WHERE ready_slot IS NOT NULL']
        ] LOOP
            v_name := format('idx_%s_%s_%s_%s', s, v_entry[1], v_slot, v_entry[2]);
            IF to_regclass(format('%I.%I', s, v_name)) IS NULL THEN
                EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.%I %s',
                    v_name, s, v_entry[1] || '_' || v_slot, v_entry[3]);
            END IF;
        END LOOP;
    END LOOP;
    v_name := format('idx_%s_lease_claim_closures_job_run', s);
    IF to_regclass(format('%I.%I', s, v_name)) IS NULL THEN
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.lease_claim_closures (job_id, run_lease)', v_name, s);
    END IF;

    ---------------------------------------------------------------------------
    -- 16. Attempt state, the ready side and the compact completion history.
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.attempt_state (
            job_id BIGINT NOT NULL,
            run_lease BIGINT NOT NULL,
            heartbeat_at TIMESTAMPTZ,
            progress JSONB,
            callback_filter TEXT,
            callback_on_complete TEXT,
            callback_on_fail TEXT,
            callback_transform TEXT,
            callback_result JSONB,
            updated_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            PRIMARY KEY (job_id, run_lease)
        )$sql$, s);
    IF NOT EXISTS (SELECT 1 FROM pg_attribute
                   WHERE attrelid = format('%I.attempt_state', s)::regclass
                     AND attname = 'heartbeat_at' AND NOT attisdropped) THEN
        EXECUTE format('ALTER TABLE %I.attempt_state ADD COLUMN IF NOT EXISTS heartbeat_at TIMESTAMPTZ', s);
    END IF;
    EXECUTE format($sql$
        ALTER TABLE %I.attempt_state SET (fillfactor = 80, autovacuum_vacuum_scale_factor = 0.0,
            autovacuum_vacuum_threshold = 200, autovacuum_vacuum_cost_limit = 2000,
            autovacuum_vacuum_cost_delay = 2)$sql$, s);

    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.ready_entries (
            ready_slot INT NOT NULL,
            ready_generation BIGINT NOT NULL,
            job_id BIGINT NOT NULL,
            kind TEXT NOT NULL,
            queue TEXT NOT NULL,
            args JSONB NOT NULL DEFAULT '{}',
            priority SMALLINT NOT NULL,
            attempt SMALLINT NOT NULL DEFAULT 0,
            run_lease BIGINT NOT NULL DEFAULT 0,
            max_attempts SMALLINT NOT NULL DEFAULT 25,
            lane_seq BIGINT NOT NULL,
            enqueue_shard SMALLINT NOT NULL DEFAULT 0,
            run_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            attempted_at TIMESTAMPTZ,
            created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            unique_key BYTEA,
            unique_states TEXT,
            payload JSONB,
            PRIMARY KEY (ready_slot, queue, priority, enqueue_shard, lane_seq)
        ) PARTITION BY LIST (ready_slot)$sql$, s);

    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.ready_tombstones (
            ready_slot INT NOT NULL,
            ready_generation BIGINT NOT NULL,
            queue TEXT NOT NULL,
            priority SMALLINT NOT NULL,
            enqueue_shard SMALLINT NOT NULL DEFAULT 0,
            lane_seq BIGINT NOT NULL,
            job_id BIGINT NOT NULL,
            tombstoned_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            PRIMARY KEY (ready_slot, queue, priority, enqueue_shard, lane_seq, ready_generation)
        ) PARTITION BY LIST (ready_slot)$sql$, s);

    EXECUTE format('CREATE SEQUENCE IF NOT EXISTS %I.ready_claim_attempt_batch_id_seq', s);
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %1$I.ready_claim_attempt_batches (
            ready_slot INT NOT NULL,
            ready_generation BIGINT NOT NULL,
            batch_id BIGINT NOT NULL DEFAULT nextval(%2$L::regclass),
            queue TEXT NOT NULL,
            priority SMALLINT NOT NULL,
            enqueue_shard SMALLINT NOT NULL DEFAULT 0,
            claim_slot INT,
            first_lane_seq BIGINT NOT NULL,
            next_lane_seq BIGINT NOT NULL,
            claimed_count INT NOT NULL,
            lane_ranges INT8MULTIRANGE NOT NULL,
            claimed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            PRIMARY KEY (ready_slot, batch_id),
            CHECK (claimed_count > 0),
            CHECK (first_lane_seq < next_lane_seq)
        ) PARTITION BY LIST (ready_slot)$sql$,
        s, format('%I.ready_claim_attempt_batch_id_seq', s));
    EXECUTE format('COMMENT ON TABLE %I.ready_claim_attempt_batches IS %L', s,
        'Append-only queue-slot-local ledger of emitted claim-attempt batches. Claim cursor recovery checks this compact lane-range evidence instead of scanning claim-ring partitions, and queue prune reclaims it with the matching ready segment.');
    EXECUTE format('COMMENT ON COLUMN %I.ready_claim_attempt_batches.claim_slot IS %L', s,
        'Claim-ring slot that owns the full lease_claims receipt rows for this emitted attempt batch, when known. Upgrade backfills from terminal/deferred evidence may leave it NULL.');
    EXECUTE format('COMMENT ON COLUMN %I.ready_claim_attempt_batches.lane_ranges IS %L', s,
        'Multirange of ready lane_seq values that emitted attempts in this batch; gaps represent lanes already proved spent by another ledger entry or tombstone.');
    EXECUTE format('COMMENT ON TABLE %I.ready_tombstones IS %L', s,
        'Append-only ledger of ready lanes that were made unavailable without deleting ready_entries; reclaimed with the matching ready-slot partition.');
    EXECUTE format('COMMENT ON COLUMN %I.ready_tombstones.ready_generation IS %L', s,
        'Generation guard for reused ready_slot partitions; prevents a tombstone from applying to a later ring generation.');

    EXECUTE format('CREATE SEQUENCE IF NOT EXISTS %I.receipt_completion_batch_id_seq', s);
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %1$I.receipt_completion_batches (
            ready_slot INT NOT NULL,
            ready_generation BIGINT NOT NULL,
            batch_id BIGINT NOT NULL DEFAULT nextval(%2$L::regclass),
            claim_slot INT NOT NULL,
            queue TEXT NOT NULL,
            priority SMALLINT NOT NULL,
            enqueue_shard SMALLINT NOT NULL DEFAULT 0,
            completed_count INT NOT NULL,
            job_ids BIGINT[] NOT NULL,
            run_leases BIGINT[] NOT NULL,
            lane_seqs BIGINT[] NOT NULL,
            attempts SMALLINT[] NOT NULL,
            attempted_ats TIMESTAMPTZ[] NOT NULL,
            finalized_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            PRIMARY KEY (ready_slot, batch_id),
            CHECK (completed_count > 0),
            CHECK (completed_count = cardinality(job_ids)
                   AND completed_count = cardinality(run_leases)
                   AND completed_count = cardinality(lane_seqs)
                   AND completed_count = cardinality(attempts)
                   AND completed_count = cardinality(attempted_ats))
        ) PARTITION BY LIST (ready_slot)$sql$,
        s, format('%I.receipt_completion_batch_id_seq', s));
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.receipt_completion_tombstones (
            ready_slot INT NOT NULL,
            ready_generation BIGINT NOT NULL,
            job_id BIGINT NOT NULL,
            run_lease BIGINT NOT NULL,
            queue TEXT NOT NULL,
            priority SMALLINT NOT NULL,
            enqueue_shard SMALLINT NOT NULL DEFAULT 0,
            lane_seq BIGINT NOT NULL,
            deleted_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            PRIMARY KEY (ready_slot, job_id, run_lease)
        ) PARTITION BY LIST (ready_slot)$sql$, s);
    EXECUTE format('COMMENT ON TABLE %I.receipt_completion_batches IS %L', s,
        'Append-only compact history for successful receipt-backed completions. Each row stores one completion batch and expands through terminal_jobs; matching receipt claims are closed through lease_claim_closure_batches in the claim ring.');
    EXECUTE format('COMMENT ON COLUMN %I.receipt_completion_batches.job_ids IS %L', s,
        'Completed job ids for this receipt batch, positionally aligned with run_leases, lane_seqs, attempts, and attempted_ats.');
    EXECUTE format('COMMENT ON TABLE %I.receipt_completion_tombstones IS %L', s,
        'Cold-path deletion ledger for completed rows synthesized from receipt_completion_batches; hot completion never writes here.');

    ---------------------------------------------------------------------------
    -- 17. Terminal rows and the count-delta ledger.
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.done_entries (
            ready_slot INT NOT NULL,
            ready_generation BIGINT NOT NULL,
            job_id BIGINT NOT NULL,
            kind TEXT NOT NULL,
            queue TEXT NOT NULL,
            args JSONB,
            state qel.job_state NOT NULL DEFAULT 'completed',
            priority SMALLINT NOT NULL,
            attempt SMALLINT NOT NULL DEFAULT 1,
            run_lease BIGINT NOT NULL DEFAULT 1,
            max_attempts SMALLINT,
            lane_seq BIGINT NOT NULL,
            enqueue_shard SMALLINT NOT NULL DEFAULT 0,
            run_at TIMESTAMPTZ,
            attempted_at TIMESTAMPTZ,
            finalized_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            created_at TIMESTAMPTZ,
            unique_key BYTEA,
            unique_states TEXT,
            payload JSONB,
            PRIMARY KEY (ready_slot, queue, priority, enqueue_shard, lane_seq)
        ) PARTITION BY LIST (ready_slot)$sql$, s);

    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.queue_terminal_count_deltas (
            ready_slot INT NOT NULL,
            ready_generation BIGINT NOT NULL,
            queue TEXT NOT NULL,
            priority SMALLINT NOT NULL,
            enqueue_shard SMALLINT NOT NULL,
            counter_bucket SMALLINT NOT NULL DEFAULT 0,
            terminal_delta BIGINT NOT NULL,
            recorded_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            CONSTRAINT queue_terminal_count_deltas_nonzero CHECK (terminal_delta <> 0)
        ) PARTITION BY LIST (ready_slot)$sql$, s);
    v_rel := format('%I.queue_terminal_count_deltas', s)::regclass;
    IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = v_rel AND attname = 'recorded_at' AND NOT attisdropped) THEN
        EXECUTE format('ALTER TABLE %I.queue_terminal_count_deltas ADD COLUMN IF NOT EXISTS recorded_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()', s);
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = v_rel AND conname = 'queue_terminal_count_deltas_nonzero') THEN
        EXECUTE format('ALTER TABLE %I.queue_terminal_count_deltas ADD CONSTRAINT queue_terminal_count_deltas_nonzero CHECK (terminal_delta <> 0)', s);
    END IF;
    EXECUTE format('COMMENT ON TABLE %I.queue_terminal_count_deltas IS %L', s,
        'Append-only signed terminal-count deltas. Completion/delete paths insert here; maintenance folds sealed-slot deltas into queue_terminal_live_counts when no visible backend snapshot or idle transaction id pins the MVCC horizon, and queue prune truncates the matching partition.');
    EXECUTE format('COMMENT ON COLUMN %I.queue_terminal_count_deltas.ready_generation IS %L', s,
        'Generation guard for reused ready_slot partitions; rollup folds only deltas belonging to the sealed generation it is processing.');
    EXECUTE format('COMMENT ON COLUMN %I.queue_terminal_count_deltas.terminal_delta IS %L', s,
        'Signed change to terminal row cardinality for the grouped lane bucket; positive for terminal inserts and negative for terminal deletes.');

    -- Older done_entries carried only the narrow columns; the wide ones are
    -- now optional and filled from the ready row when NULL.
    v_rel := format('%I.done_entries', s)::regclass;
    FOREACH v_entry SLICE 1 IN ARRAY ARRAY[
        ['args', 'JSONB'],
        ['state', $c$qel.job_state NOT NULL DEFAULT 'completed'$c$],
        ['max_attempts', 'SMALLINT'],
        ['enqueue_shard', 'SMALLINT NOT NULL DEFAULT 0'],
        ['run_at', 'TIMESTAMPTZ'],
        ['attempted_at', 'TIMESTAMPTZ'],
        ['created_at', 'TIMESTAMPTZ'],
        ['unique_key', 'BYTEA'],
        ['unique_states', 'TEXT'],
        ['payload', 'JSONB']
    ] LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = v_rel AND attname = v_entry[1] AND NOT attisdropped) THEN
            EXECUTE format('ALTER TABLE %I.done_entries ADD COLUMN IF NOT EXISTS %I %s', s, v_entry[1], v_entry[2]);
        END IF;
    END LOOP;
    FOR r IN
        SELECT a.attname, a.attnotnull, a.atthasdef
        FROM pg_attribute AS a
        WHERE a.attrelid = v_rel AND NOT a.attisdropped
          AND a.attname IN ('args', 'max_attempts', 'run_at', 'created_at')
          AND (a.attnotnull OR a.atthasdef)
    LOOP
        EXECUTE format('ALTER TABLE %I.done_entries ALTER COLUMN %I DROP NOT NULL, ALTER COLUMN %I DROP DEFAULT',
            s, r.attname, r.attname);
    END LOOP;

    ---------------------------------------------------------------------------
    -- 18. One row shape over both forms of terminal history.
    v_name := format($sql$
        CREATE OR REPLACE VIEW %1$I.terminal_jobs AS
        SELECT d.ready_slot,
               d.ready_generation,
               d.job_id,
               d.kind,
               d.queue,
               COALESCE(d.args, r.args, '{}'::jsonb) AS args,
               d.state,
               d.priority,
               d.attempt,
               d.run_lease,
               COALESCE(d.max_attempts, r.max_attempts, 25::smallint) AS max_attempts,
               d.lane_seq,
               d.enqueue_shard,
               COALESCE(d.run_at, r.run_at, d.finalized_at) AS run_at,
               COALESCE(d.attempted_at, r.attempted_at) AS attempted_at,
               d.finalized_at,
               COALESCE(d.created_at, r.created_at, d.finalized_at) AS created_at,
               COALESCE(d.unique_key, r.unique_key) AS unique_key,
               COALESCE(d.unique_states, r.unique_states) AS unique_states,
               COALESCE(d.payload, r.payload, '{}'::jsonb) AS payload
        FROM %1$I.done_entries AS d
        -- A terminal row may carry the job's aged priority while its ready
        -- row keeps the lane's; the job id pins the ready row instead.
        LEFT JOIN %1$I.ready_entries AS r
               ON r.ready_slot = d.ready_slot
              AND r.ready_generation = d.ready_generation
              AND r.queue = d.queue
              AND r.enqueue_shard = d.enqueue_shard
              AND r.lane_seq = d.lane_seq
              AND r.job_id = d.job_id
        UNION ALL
        SELECT b.ready_slot,
               b.ready_generation,
               item.job_id,
               r.kind,
               b.queue,
               r.args,
               'completed'::qel.job_state AS state,
               b.priority,
               item.attempt,
               item.run_lease,
               r.max_attempts,
               item.lane_seq,
               b.enqueue_shard,
               r.run_at,
               item.attempted_at,
               b.finalized_at,
               r.created_at,
               r.unique_key,
               r.unique_states,
               COALESCE(r.payload, '{}'::jsonb) AS payload
        FROM %1$I.receipt_completion_batches AS b
        CROSS JOIN LATERAL unnest(b.job_ids, b.run_leases, b.lane_seqs, b.attempts, b.attempted_ats)
             WITH ORDINALITY AS item(job_id, run_lease, lane_seq, attempt, attempted_at, item_index)
        JOIN %1$I.ready_entries AS r
          ON r.ready_slot = b.ready_slot
         AND r.ready_generation = b.ready_generation
         AND r.queue = b.queue
         AND r.enqueue_shard = b.enqueue_shard
         AND r.lane_seq = item.lane_seq
         AND r.job_id = item.job_id
        WHERE NOT EXISTS (
            SELECT 1 FROM %1$I.receipt_completion_tombstones AS t
            WHERE t.ready_slot = b.ready_slot
              AND t.ready_generation = b.ready_generation
              AND t.job_id = item.job_id
              AND t.run_lease = item.run_lease)$sql$, s);
    BEGIN
        EXECUTE v_name;
    EXCEPTION WHEN invalid_table_definition OR datatype_mismatch THEN
        -- A view of an older shape whose columns differ cannot be replaced in
        -- place; nothing stored depends on it.
        EXECUTE format('DROP VIEW %I.terminal_jobs', s);
        EXECUTE v_name;
    END;

    ---------------------------------------------------------------------------
    -- 19. Deferred jobs and the dead-letter queue.
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.deferred_jobs (
            job_id BIGINT PRIMARY KEY,
            kind TEXT NOT NULL,
            queue TEXT NOT NULL,
            args JSONB NOT NULL DEFAULT '{}',
            state qel.job_state NOT NULL
                CONSTRAINT deferred_jobs_state_check CHECK (state IN ('scheduled', 'retryable')),
            priority SMALLINT NOT NULL,
            attempt SMALLINT NOT NULL DEFAULT 0,
            run_lease BIGINT NOT NULL DEFAULT 0,
            max_attempts SMALLINT NOT NULL DEFAULT 25,
            run_at TIMESTAMPTZ NOT NULL,
            attempted_at TIMESTAMPTZ,
            finalized_at TIMESTAMPTZ,
            created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            unique_key BYTEA,
            unique_states TEXT,
            payload JSONB
        )$sql$, s);
    v_rel := format('%I.deferred_jobs', s)::regclass;
    FOREACH v_entry SLICE 1 IN ARRAY ARRAY[
        ['args', $c$JSONB NOT NULL DEFAULT '{}'$c$],
        ['state', $c$qel.job_state NOT NULL DEFAULT 'scheduled'$c$],
        ['attempt', 'SMALLINT NOT NULL DEFAULT 0'],
        ['run_lease', 'BIGINT NOT NULL DEFAULT 0'],
        ['max_attempts', 'SMALLINT NOT NULL DEFAULT 25'],
        ['attempted_at', 'TIMESTAMPTZ'],
        ['finalized_at', 'TIMESTAMPTZ'],
        ['created_at', 'TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()'],
        ['unique_key', 'BYTEA'],
        ['unique_states', 'TEXT'],
        ['payload', 'JSONB']
    ] LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = v_rel AND attname = v_entry[1] AND NOT attisdropped) THEN
            EXECUTE format('ALTER TABLE %I.deferred_jobs ADD COLUMN IF NOT EXISTS %I %s', s, v_entry[1], v_entry[2]);
        END IF;
    END LOOP;
    v_name := format('idx_%s_deferred_due', s);
    IF to_regclass(format('%I.%I', s, v_name)) IS NULL THEN
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.deferred_jobs (state, run_at, queue, priority, job_id)', v_name, s);
    END IF;
    v_name := format('idx_%s_deferred_job_unique', s);
    IF to_regclass(format('%I.%I', s, v_name)) IS NULL THEN
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.deferred_jobs (unique_key)', v_name, s);
    END IF;

    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.dlq_entries (
            job_id BIGINT PRIMARY KEY,
            kind TEXT NOT NULL,
            queue TEXT NOT NULL,
            args JSONB NOT NULL DEFAULT '{}',
            state qel.job_state NOT NULL DEFAULT 'failed',
            priority SMALLINT NOT NULL,
            attempt SMALLINT NOT NULL DEFAULT 1,
            run_lease BIGINT NOT NULL DEFAULT 1,
            max_attempts SMALLINT NOT NULL DEFAULT 25,
            run_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            attempted_at TIMESTAMPTZ,
            finalized_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            unique_key BYTEA,
            unique_states TEXT,
            payload JSONB,
            dlq_reason TEXT NOT NULL,
            dlq_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
            original_run_lease BIGINT NOT NULL
        )$sql$, s);
    v_name := format('idx_%s_dlq_queue_time', s);
    IF to_regclass(format('%I.%I', s, v_name)) IS NULL THEN
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.dlq_entries (queue, dlq_at DESC)', v_name, s);
    END IF;

    ---------------------------------------------------------------------------
    -- 20. Queue-ring partitions. All families of one slot are created
    -- together because worker runtimes reclaim them together.
    FOR v_slot IN 0 .. p_queue_slot_count - 1 LOOP
        FOREACH v_name IN ARRAY ARRAY['ready_entries', 'ready_tombstones', 'ready_claim_attempt_batches',
                                      'ready_segments', 'receipt_completion_batches',
                                      'receipt_completion_tombstones', 'done_entries',
                                      'queue_terminal_count_deltas'] LOOP
            EXECUTE format('CREATE TABLE IF NOT EXISTS %I.%I PARTITION OF %I.%I FOR VALUES IN (%s)',
                s, v_name || '_' || v_slot, s, v_name, v_slot);
        END LOOP;
        EXECUTE format($sql$
            ALTER TABLE %I.%I SET (fillfactor = 90, autovacuum_vacuum_scale_factor = 0.0,
                autovacuum_vacuum_threshold = 200, autovacuum_vacuum_cost_limit = 2000,
                autovacuum_vacuum_cost_delay = 2)$sql$, s, 'ready_segments_' || v_slot);
        -- Successful completions must not pay for an index on job_ids.
        EXECUTE format('DROP INDEX IF EXISTS %I.%I', s,
            format('idx_%s_receipt_completion_batches_%s_job_ids', s, v_slot));
        FOREACH v_entry SLICE 1 IN ARRAY ARRAY[
            ['ready_entries', 'ready_%s_lane_shard', '(queue, priority, enqueue_shard, lane_seq)'],
            ['ready_entries', 'ready_%s_job', '(job_id)'],
            ['ready_claim_attempt_batches', 'ready_claim_attempt_batches_%s_lane',
             '(ready_generation, queue, priority, enqueue_shard, next_lane_seq, first_lane_seq)'],
            ['ready_claim_attempt_batches', 'ready_claim_attempt_batches_%s_claim_slot',
             '(claim_slot) WHERE claim_slot IS NOT NULL'],
            ['ready_tombstones', 'ready_tombstones_%s_lane_shard', '(queue, priority, enqueue_shard, lane_seq)'],
            ['ready_tombstones', 'ready_tombstones_%s_job', '(job_id)'],
            ['receipt_completion_batches', 'receipt_completion_batches_%s_lane',
             '(ready_generation, queue, priority, enqueue_shard)'],
            -- Finds the batch holding a job from its ready row (see
            -- qel.queue_storage_lane_span), for reads of single jobs.
            ['receipt_completion_batches', 'receipt_completion_batches_%s_lane_span',
             'USING gist (qel.queue_storage_lane_span(ready_slot, ready_generation, queue, enqueue_shard, lane_seqs))'],
            ['receipt_completion_tombstones', 'receipt_completion_tombstones_%s_job', '(job_id, run_lease)'],
            ['done_entries', 'done_%s_lane_shard', '(queue, priority, enqueue_shard, lane_seq)'],
            ['done_entries', 'done_%s_job', '(job_id)'],
            ['done_entries', 'done_%s_failed_queue', $c$(queue) WHERE state = 'failed'$c$]
        ] LOOP
            v_name := format('idx_%s_%s', s, format(v_entry[2], v_slot));
            IF to_regclass(format('%I.%I', s, v_name)) IS NULL THEN
                EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.%I %s',
                    v_name, s, v_entry[1] || '_' || v_slot, v_entry[3]);
            END IF;
        END LOOP;
    END LOOP;

    ---------------------------------------------------------------------------
    -- 21. Rows of a moved-aside unpartitioned ready_segments come back.
    IF to_regclass(format('%I.ready_segments_unpartitioned', s)) IS NOT NULL THEN
        SELECT string_agg(quote_ident(a.attname), ', ' ORDER BY a.attnum) INTO v_common_columns
        FROM pg_attribute AS a
        WHERE a.attrelid = format('%I.ready_segments', s)::regclass
          AND a.attnum > 0 AND NOT a.attisdropped
          AND EXISTS (SELECT 1 FROM pg_attribute AS o
                      WHERE o.attrelid = format('%I.ready_segments_unpartitioned', s)::regclass
                        AND o.attname = a.attname AND o.attnum > 0 AND NOT o.attisdropped);
        EXECUTE format('INSERT INTO %1$I.ready_segments (%2$s) SELECT %2$s FROM %1$I.ready_segments_unpartitioned ON CONFLICT DO NOTHING',
            s, v_common_columns);
        EXECUTE format('DROP TABLE %I.ready_segments_unpartitioned', s);
    END IF;

    ---------------------------------------------------------------------------
    -- 22. Claim-attempt evidence for lanes spent before the ledger existed.
    -- Each statement adds only lanes that no batch covers yet, so a refresh
    -- adds nothing twice.
    EXECUTE format($sql$
        INSERT INTO %1$I.ready_claim_attempt_batches
            (ready_slot, ready_generation, queue, priority, enqueue_shard, claim_slot,
             first_lane_seq, next_lane_seq, claimed_count, lane_ranges, claimed_at)
        SELECT src.ready_slot, src.ready_generation, src.queue, src.priority, src.enqueue_shard, src.claim_slot,
               min(src.lane_seq), max(src.lane_seq) + 1, count(*)::int,
               range_agg(int8range(src.lane_seq, src.lane_seq + 1)), max(src.claimed_at)
        FROM (
            SELECT c.ready_slot, c.ready_generation, c.queue, COALESCE(r.priority, c.priority) AS priority,
                   c.enqueue_shard, c.claim_slot, c.lane_seq, c.claimed_at
            FROM %1$I.lease_claims AS c
            LEFT JOIN LATERAL (
                SELECT re.priority FROM %1$I.ready_entries AS re
                WHERE re.ready_slot = c.ready_slot AND re.ready_generation = c.ready_generation
                  AND re.queue = c.queue AND re.enqueue_shard = c.enqueue_shard
                  AND re.lane_seq = c.lane_seq AND re.job_id = c.job_id
                LIMIT 1
            ) AS r ON TRUE
        ) AS src
        WHERE NOT EXISTS (
            SELECT 1 FROM %1$I.ready_claim_attempt_batches AS b
            WHERE b.ready_slot = src.ready_slot AND b.ready_generation = src.ready_generation
              AND b.queue = src.queue AND b.priority = src.priority AND b.enqueue_shard = src.enqueue_shard
              AND b.first_lane_seq <= src.lane_seq AND b.next_lane_seq > src.lane_seq
              AND b.lane_ranges @> int8range(src.lane_seq, src.lane_seq + 1))
        GROUP BY src.ready_slot, src.ready_generation, src.queue, src.priority, src.enqueue_shard, src.claim_slot$sql$, s);

    EXECUTE format($sql$
        INSERT INTO %1$I.ready_claim_attempt_batches
            (ready_slot, ready_generation, queue, priority, enqueue_shard, claim_slot,
             first_lane_seq, next_lane_seq, claimed_count, lane_ranges, claimed_at)
        SELECT src.ready_slot, src.ready_generation, src.queue, src.priority, src.enqueue_shard, src.claim_slot,
               min(src.lane_seq), max(src.lane_seq) + 1, count(*)::int,
               range_agg(int8range(src.lane_seq, src.lane_seq + 1)), max(src.claimed_at)
        FROM (
            SELECT b.ready_slot, b.ready_generation, b.queue, COALESCE(r.priority, b.priority) AS priority,
                   b.enqueue_shard, b.claim_slot, item.lane_seq, b.finalized_at AS claimed_at
            FROM %1$I.receipt_completion_batches AS b
            CROSS JOIN LATERAL unnest(b.job_ids, b.lane_seqs) AS item(job_id, lane_seq)
            LEFT JOIN LATERAL (
                SELECT re.priority FROM %1$I.ready_entries AS re
                WHERE re.ready_slot = b.ready_slot AND re.ready_generation = b.ready_generation
                  AND re.queue = b.queue AND re.enqueue_shard = b.enqueue_shard
                  AND re.lane_seq = item.lane_seq AND re.job_id = item.job_id
                LIMIT 1
            ) AS r ON TRUE
        ) AS src
        WHERE NOT EXISTS (
            SELECT 1 FROM %1$I.ready_claim_attempt_batches AS cb
            WHERE cb.ready_slot = src.ready_slot AND cb.ready_generation = src.ready_generation
              AND cb.queue = src.queue AND cb.priority = src.priority AND cb.enqueue_shard = src.enqueue_shard
              AND cb.first_lane_seq <= src.lane_seq AND cb.next_lane_seq > src.lane_seq
              AND cb.lane_ranges @> int8range(src.lane_seq, src.lane_seq + 1))
        GROUP BY src.ready_slot, src.ready_generation, src.queue, src.priority, src.enqueue_shard, src.claim_slot$sql$, s);

    EXECUTE format($sql$
        INSERT INTO %1$I.ready_claim_attempt_batches
            (ready_slot, ready_generation, queue, priority, enqueue_shard, claim_slot,
             first_lane_seq, next_lane_seq, claimed_count, lane_ranges, claimed_at)
        SELECT re.ready_slot, re.ready_generation, re.queue, re.priority, re.enqueue_shard, NULL::int,
               min(re.lane_seq), max(re.lane_seq) + 1, count(*)::int,
               range_agg(int8range(re.lane_seq, re.lane_seq + 1)), clock_timestamp()
        FROM %1$I.ready_entries AS re
        WHERE (EXISTS (SELECT 1 FROM %1$I.leases AS x WHERE x.job_id = re.job_id AND x.run_lease = re.run_lease + 1)
            OR EXISTS (SELECT 1 FROM %1$I.done_entries AS x WHERE x.job_id = re.job_id AND x.run_lease = re.run_lease + 1)
            OR EXISTS (SELECT 1 FROM %1$I.deferred_jobs AS x WHERE x.job_id = re.job_id AND x.run_lease = re.run_lease + 1)
            OR EXISTS (SELECT 1 FROM %1$I.dlq_entries AS x WHERE x.job_id = re.job_id AND x.run_lease = re.run_lease + 1)
            OR EXISTS (SELECT 1 FROM %1$I.ready_entries AS x WHERE x.job_id = re.job_id AND x.run_lease = re.run_lease + 1))
          AND NOT EXISTS (
            SELECT 1 FROM %1$I.ready_claim_attempt_batches AS b
            WHERE b.ready_slot = re.ready_slot AND b.ready_generation = re.ready_generation
              AND b.queue = re.queue AND b.priority = re.priority AND b.enqueue_shard = re.enqueue_shard
              AND b.first_lane_seq <= re.lane_seq AND b.next_lane_seq > re.lane_seq
              AND b.lane_ranges @> int8range(re.lane_seq, re.lane_seq + 1))
        GROUP BY re.ready_slot, re.ready_generation, re.queue, re.priority, re.enqueue_shard$sql$, s);

    ---------------------------------------------------------------------------
    -- 23. Segments for ready rows written before segments existed: each run
    -- of consecutive lane sequences with one run_at becomes one segment.
    -- Rows that a segment already covers are left out, so that a backfill
    -- never produces a segment overlapping one written by an enqueue.
    EXECUTE format($sql$
        INSERT INTO %1$I.ready_segments
            (ready_slot, ready_generation, queue, priority, enqueue_shard, first_lane_seq, next_lane_seq, first_run_at)
        SELECT runs.ready_slot, runs.ready_generation, runs.queue, runs.priority, runs.enqueue_shard,
               min(runs.lane_seq), max(runs.lane_seq) + 1, runs.run_at
        FROM (
            SELECT re.ready_slot, re.ready_generation, re.queue, re.priority, re.enqueue_shard, re.run_at, re.lane_seq,
                   re.lane_seq - row_number() OVER (
                       PARTITION BY re.ready_slot, re.ready_generation, re.queue, re.priority, re.enqueue_shard, re.run_at
                       ORDER BY re.lane_seq) AS run_key
            FROM %1$I.ready_entries AS re
            WHERE NOT EXISTS (
                SELECT 1 FROM %1$I.ready_segments AS seg
                WHERE seg.ready_slot = re.ready_slot AND seg.ready_generation = re.ready_generation
                  AND seg.queue = re.queue AND seg.priority = re.priority AND seg.enqueue_shard = re.enqueue_shard
                  AND seg.first_lane_seq <= re.lane_seq AND seg.next_lane_seq > re.lane_seq)
        ) AS runs
        GROUP BY runs.ready_slot, runs.ready_generation, runs.queue, runs.priority, runs.enqueue_shard,
                 runs.run_at, runs.run_key
        ON CONFLICT DO NOTHING$sql$, s);

    ---------------------------------------------------------------------------
    -- 24. Striped live terminal counts and their trust marker.
    EXECUTE format($sql$
        CREATE TABLE IF NOT EXISTS %I.queue_terminal_live_counts (
            ready_slot INT NOT NULL,
            queue TEXT NOT NULL,
            priority SMALLINT NOT NULL,
            enqueue_shard SMALLINT NOT NULL,
            counter_bucket SMALLINT NOT NULL DEFAULT 0,
            live_terminal_count BIGINT NOT NULL DEFAULT 0,
            CONSTRAINT queue_terminal_live_counts_pkey
                PRIMARY KEY (ready_slot, queue, priority, enqueue_shard, counter_bucket)
        )$sql$, s);
    v_rel := format('%I.queue_terminal_live_counts', s)::regclass;
    IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = v_rel AND attname = 'counter_bucket' AND NOT attisdropped) THEN
        EXECUTE format('ALTER TABLE %I.queue_terminal_live_counts ADD COLUMN IF NOT EXISTS counter_bucket SMALLINT NOT NULL DEFAULT 0', s);
    END IF;
    SELECT con.conname,
           EXISTS (SELECT 1 FROM pg_attribute AS a
                   WHERE a.attrelid = v_rel AND a.attname = 'counter_bucket' AND a.attnum = ANY (con.conkey))
    INTO v_pk_name, v_pk_has_bucket
    FROM pg_constraint AS con
    WHERE con.conrelid = v_rel AND con.contype = 'p';
    IF v_pk_name IS NOT NULL AND NOT v_pk_has_bucket THEN
        -- Counts of the unstriped shape cannot be trusted as exact any more.
        EXECUTE format('SELECT EXISTS (SELECT 1 FROM %I.queue_terminal_live_counts)', s) INTO v_counts_have_rows;
        EXECUTE format('SELECT EXISTS (SELECT 1 FROM %I.done_entries)', s) INTO v_done_has_rows;
        IF v_counts_have_rows AND v_done_has_rows THEN
            EXECUTE format('UPDATE %I.queue_ring_state SET terminal_counter_trusted_at = NULL WHERE singleton', s);
        END IF;
        EXECUTE format('ALTER TABLE %I.queue_terminal_live_counts DROP CONSTRAINT %I', s, v_pk_name);
        v_pk_name := NULL;
    END IF;
    IF v_pk_name IS NULL THEN
        EXECUTE format('ALTER TABLE %I.queue_terminal_live_counts ADD CONSTRAINT queue_terminal_live_counts_pkey PRIMARY KEY (ready_slot, queue, priority, enqueue_shard, counter_bucket)', s);
    END IF;
    v_name := format('idx_%s_queue_terminal_live_counts_queue', s);
    IF to_regclass(format('%I.%I', s, v_name)) IS NULL THEN
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.queue_terminal_live_counts (queue, priority)', v_name, s);
    END IF;
    EXECUTE format($sql$
        ALTER TABLE %I.queue_terminal_live_counts SET (fillfactor = 50, autovacuum_vacuum_scale_factor = 0.0,
            autovacuum_vacuum_threshold = 200, autovacuum_vacuum_cost_limit = 2000,
            autovacuum_vacuum_cost_delay = 2)$sql$, s);
    -- Counts of a substrate that never had any are taken from its terminal
    -- rows. Not while deltas are pending, though: those rows are already on
    -- their way into the counts, and folding the deltas into a recount would
    -- count them twice. The emptiness tests and the recount share the
    -- statement's snapshot, so a completion that commits meanwhile is either
    -- seen whole (row and delta) or not at all.
    EXECUTE format($sql$
        INSERT INTO %1$I.queue_terminal_live_counts
            (ready_slot, queue, priority, enqueue_shard, counter_bucket, live_terminal_count)
        SELECT d.ready_slot, d.queue, d.priority, d.enqueue_shard,
               mod(mod(d.job_id, 256::bigint) + 256::bigint, 256::bigint)::smallint,
               count(*)::bigint
        FROM %1$I.done_entries AS d
        WHERE NOT EXISTS (SELECT 1 FROM %1$I.queue_terminal_live_counts)
          AND NOT EXISTS (SELECT 1 FROM %1$I.queue_terminal_count_deltas)
        GROUP BY 1, 2, 3, 4, 5
        ON CONFLICT DO NOTHING$sql$, s);
    EXECUTE format($sql$
        UPDATE %1$I.queue_ring_state SET terminal_counter_trusted_at = now()
        WHERE singleton AND terminal_counter_trusted_at IS NULL
          AND NOT EXISTS (SELECT 1 FROM %1$I.done_entries)$sql$, s);

    ---------------------------------------------------------------------------
    -- 25. Lease partitions.
    FOR v_slot IN 0 .. p_lease_slot_count - 1 LOOP
        EXECUTE format('CREATE TABLE IF NOT EXISTS %I.%I PARTITION OF %I.leases FOR VALUES IN (%s)',
            s, 'leases_' || v_slot, s, v_slot);
        FOREACH v_entry SLICE 1 IN ARRAY ARRAY[
            ['lane_shard', '(queue, priority, enqueue_shard, lane_seq)'],
            ['ready_ref', '(ready_slot, ready_generation)'],
            ['job', '(job_id, run_lease)'],
            ['callback', '(callback_id)'],
            ['state_deadline', '(state, deadline_at)'],
            ['state_callback_timeout', '(state, callback_timeout_at)']
        ] LOOP
            v_name := format('idx_%s_leases_%s_%s', s, v_slot, v_entry[1]);
            IF to_regclass(format('%I.%I', s, v_name)) IS NULL THEN
                EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.%I %s', v_name, s, 'leases_' || v_slot, v_entry[2]);
            END IF;
        END LOOP;
    END LOOP;

    ---------------------------------------------------------------------------
    -- 26. The claim allocator; its presence marks the schema as a substrate.
    PERFORM qel.install_queue_storage_claim_function(s, p_lease_claim_receipts);

    ---------------------------------------------------------------------------
    -- 27. Slot rows. Slot 0 starts the first generation; the others have
    -- never been rotated through.
    FOREACH v_entry SLICE 1 IN ARRAY ARRAY[
        ['queue_ring_slots', p_queue_slot_count::text],
        ['lease_ring_slots', p_lease_slot_count::text],
        ['claim_ring_slots', p_claim_slot_count::text]
    ] LOOP
        EXECUTE format($sql$
            INSERT INTO %I.%I (slot, generation)
            SELECT g, CASE WHEN g = 0 THEN 0 ELSE -1 END
            FROM generate_series(0, $1 - 1) AS g
            ON CONFLICT (slot) DO NOTHING$sql$, s, v_entry[1])
            USING v_entry[2]::int;
    END LOOP;

    ---------------------------------------------------------------------------
    -- 28. Statistics of the slots' partitions. The planner takes a table
    -- that was never analyzed for ten pages however empty it is, and
    -- autovacuum never analyzes a partition that nobody writes: a job
    -- lookup, which reads every slot's partition, would plan an index probe
    -- into each empty one. Partitions with statistics keep them, so a
    -- refresh of a running substrate samples nothing again.
    FOR r IN
        SELECT c.relname
        FROM pg_class AS c JOIN pg_namespace AS n ON n.oid = c.relnamespace
        WHERE n.nspname = s AND c.relkind = 'r' AND c.relispartition AND c.reltuples < 0
          AND pg_has_role(c.relowner, 'USAGE')
        ORDER BY c.relname
    LOOP
        EXECUTE format('ANALYZE %I.%I', s, r.relname);
    END LOOP;

    PERFORM set_config('client_min_messages', v_saved_min_messages, true);
END
$install$;

-- Runtime roles must not gain DDL through this function.
REVOKE EXECUTE ON FUNCTION qel.install_queue_storage_substrate(TEXT, INT, INT, INT, BOOLEAN) FROM PUBLIC;

COMMENT ON FUNCTION qel.install_queue_storage_substrate(TEXT, INT, INT, INT, BOOLEAN) IS
'Creates or brings up to date a queue-storage substrate in the given schema: the queue, lease and claim rings with their LIST-partitioned tables, lane registries and lane sequences, ready, deferred, terminal and dead-letter tables, terminal counters, the lane-sequence functions and claim_ready_runtime. Idempotent: it only adds, converts older shapes in place and backfills derived ledgers; it never drops a table that holds live jobs, and never rewrites the ring state of an existing substrate. The default schema qel must use 16/8/8 slots and lease-claim receipts. Runs as SECURITY INVOKER, so the caller needs the DDL rights itself; installs of one schema are serialized by a transaction-scoped advisory lock on ''qel.queue_storage.install:'' plus the schema name.';

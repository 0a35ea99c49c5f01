-- Lane-sequence helpers and the two head triggers of a substrate schema.
--
-- Every lane (queue, priority, enqueue shard) owns two sequences: the enqueue
-- sequence hands out lane_seq values, the claim sequence's next value is the
-- claim cursor. Sequences are not transactional, so every function here moves
-- them only forward, and the session-level advisory lock that serialises a
-- move with open reservations is released on every way out, errors and
-- cancellation included: a lock leaked on a pooled connection would block its
-- lane for as long as that connection lives.
--
-- The functions are created inside the substrate schema with the schema name
-- written into their bodies, so they work whatever search_path the caller has.
-- Template tokens: @schema@ (the schema as an identifier), @schema_lit@ (the
-- schema as a string literal), @resolve_seq@ (turns p_seq_name into v_seq),
-- @create_seq@ (creates v_seq when missing), @lock_held@ (whether the session
-- holds the advisory lock v_key).
CREATE OR REPLACE FUNCTION qel.install_queue_storage_lane_functions(p_schema TEXT)
RETURNS VOID
LANGUAGE plpgsql
SECURITY INVOKER
SET search_path = pg_catalog, qel, public
AS $install$
DECLARE
    -- A lane sequence is addressed as schema.name. Callers pass the bare name
    -- stored in the head tables; a qualified name is accepted only when it
    -- names this schema. The name is parsed, never spliced into SQL as given.
    v_resolve_seq CONSTANT TEXT := $resolve$
    IF p_seq_name IS NULL THEN
        RAISE EXCEPTION 'lane sequence name is NULL' USING ERRCODE = '55000';
    END IF;
    v_parts := parse_ident(p_seq_name);
    IF cardinality(v_parts) > 2
       OR (cardinality(v_parts) = 2 AND v_parts[1] IS DISTINCT FROM @schema_lit@) THEN
        RAISE EXCEPTION 'lane sequence % is not a sequence of schema %', p_seq_name, @schema_lit@
            USING ERRCODE = '22023';
    END IF;
    v_seq := format('%I.%I', @schema_lit@, v_parts[cardinality(v_parts)]);
$resolve$;

    -- Creating a lane's sequence races with the first writers of the lane in
    -- other sessions (the head triggers fire before the primary key is
    -- checked). The creation runs under the lane lock, the same
    -- transaction-scoped key that lane creation takes, so the second session
    -- waits for the first to commit and then finds the sequence.
    -- Expects v_seq (the qualified name) and v_lane_key (the lane lock key).
    v_create_seq CONSTANT TEXT := $create$
    IF to_regclass(v_seq) IS NULL THEN
        PERFORM pg_advisory_xact_lock(hashtextextended(v_lane_key, 0));
        EXECUTE format('CREATE SEQUENCE IF NOT EXISTS %s AS bigint START WITH 1 MINVALUE 1 CACHE 1', v_seq);
    END IF;
$create$;

    -- Whether this session holds the advisory lock v_key, read from the lock
    -- table: an error may strike just before or just after the lock is granted.
    v_lock_held CONSTANT TEXT := $held$EXISTS (
            SELECT 1
              FROM pg_locks AS held
             WHERE held.locktype = 'advisory'
               AND held.pid = pg_backend_pid()
               AND held.granted
               AND held.database = (SELECT db.oid FROM pg_database AS db WHERE db.datname = current_database())
               AND held.classid = ((v_key >> 32) & 4294967295)::oid
               AND held.objid = (v_key & 4294967295)::oid
               AND held.objsubid = 1)$held$;

    v_sql TEXT;
    v_trigger     RECORD;
    v_current     BOOLEAN;
BEGIN
    IF p_schema IS NULL OR p_schema !~ '^[a-z_][a-z0-9_]*$' THEN
        RAISE EXCEPTION 'install_queue_storage_lane_functions: schema name must match ^[a-z_][a-z0-9_]*$; got %', p_schema
            USING ERRCODE = '22023';
    END IF;

    v_sql := $tpl$
CREATE OR REPLACE FUNCTION @schema@.queue_lane_sequence_name(
    p_prefix TEXT, p_queue TEXT, p_priority SMALLINT, p_enqueue_shard SMALLINT)
RETURNS TEXT
LANGUAGE sql
IMMUTABLE
SECURITY INVOKER
SET search_path = pg_catalog
AS $body$
    SELECT p_prefix || '_' || left(md5(p_queue || ':' || p_priority::text || ':' || p_enqueue_shard::text), 32)
$body$;

CREATE OR REPLACE FUNCTION @schema@.sequence_next_value(p_seq_name TEXT)
RETURNS BIGINT
LANGUAGE plpgsql
SECURITY INVOKER
SET search_path = pg_catalog
AS $body$
DECLARE
    v_parts TEXT[];
    v_seq TEXT;
    v_last BIGINT;
    v_called BOOLEAN;
BEGIN
@resolve_seq@
    -- Admin reads call this once per ready row; a sequence that has handed out
    -- values answers without dynamic SQL.
    v_last := pg_sequence_last_value(v_seq::regclass);
    IF v_last IS NOT NULL THEN
        RETURN v_last + 1;
    END IF;
    EXECUTE format('SELECT last_value, is_called FROM %s', v_seq) INTO v_last, v_called;
    RETURN CASE WHEN v_called THEN v_last + 1 ELSE v_last END;
END;
$body$;

CREATE OR REPLACE FUNCTION @schema@.move_sequence_next(p_seq_name TEXT, p_next BIGINT)
RETURNS VOID
LANGUAGE plpgsql
SECURITY INVOKER
SET search_path = pg_catalog
AS $body$
DECLARE
    v_parts TEXT[];
    v_seq TEXT;
    v_key BIGINT;
    v_target BIGINT;
BEGIN
@resolve_seq@
    -- A move the sequence has already made (a claimer passed these lanes
    -- first) changes nothing and needs no lock: no one moves a sequence
    -- back, so it cannot fall below p_next meanwhile. Workers move the
    -- cursor after every claim, mostly over lanes a claim has passed.
    IF p_next <= @schema@.sequence_next_value(v_seq) THEN
        RETURN;
    END IF;
    v_key := hashtextextended(v_seq, 0);
    BEGIN
        -- Waits for a reservation of another session that is handing out
        -- values of this sequence right now.
        PERFORM pg_advisory_lock(v_key);
        v_target := GREATEST(p_next, @schema@.sequence_next_value(v_seq));
        IF v_target <= 1 THEN
            PERFORM setval(v_seq::regclass, 1, false);
        ELSE
            PERFORM setval(v_seq::regclass, v_target - 1, true);
        END IF;
    EXCEPTION WHEN OTHERS OR query_canceled THEN
        -- query_canceled (statement timeout, cancel request) is not among
        -- OTHERS, and a session lock survives the rollback of the statement.
        IF @lock_held@ THEN
            PERFORM pg_advisory_unlock(v_key);
        END IF;
        RAISE;
    END;
    PERFORM pg_advisory_unlock(v_key);
END;
$body$;

-- The key pair of a lane's claim locks: (key, 1) is the lane's gate, which
-- every claimer holds shared until its commit and a cancel takes exclusively
-- (so that it waits for the claims in flight and keeps new ones off); (key, 2)
-- marks a lane that a claimer is working, so that the next claimer prefers
-- another lane. Two lanes that share a key only wait for each other more.
CREATE OR REPLACE FUNCTION @schema@.claim_lane_key(p_queue TEXT, p_priority SMALLINT, p_enqueue_shard SMALLINT)
RETURNS INT
LANGUAGE sql
IMMUTABLE
PARALLEL SAFE
SECURITY INVOKER
SET search_path = pg_catalog
AS $body$
    SELECT hashtext(@schema_lit@ || ':' || p_queue || ':' || p_priority::text || ':' || p_enqueue_shard::text)
$body$;

-- Lane sequences are handed out in blocks of 1,024. A producer holds every
-- block its reservation touches, shared, until its transaction ends, and
-- takes them before the sequence hands the values out; so a position that no
-- committed row fills is settled (its producer rolled back or never wrote it)
-- once no one holds its block. Producers never wait for each other, and
-- whoever asks whether a gap is settled only tries the blocks for a moment.
CREATE OR REPLACE FUNCTION @schema@.lane_block_key(
    p_queue TEXT, p_priority SMALLINT, p_enqueue_shard SMALLINT, p_lane_seq BIGINT)
RETURNS BIGINT
LANGUAGE sql
IMMUTABLE
PARALLEL SAFE
SECURITY INVOKER
SET search_path = pg_catalog
AS $body$
    SELECT hashtextextended(
        @schema_lit@ || ':' || p_queue || ':' || p_priority::text || ':' || p_enqueue_shard::text || ':block',
        p_lane_seq >> 10)
$body$;

CREATE OR REPLACE FUNCTION @schema@.hold_lane_blocks(
    p_queue TEXT, p_priority SMALLINT, p_enqueue_shard SMALLINT, p_first BIGINT, p_next BIGINT)
RETURNS VOID
LANGUAGE sql
VOLATILE
SECURITY INVOKER
SET search_path = pg_catalog
AS $body$
    SELECT count(pg_advisory_xact_lock_shared(
               @schema@.lane_block_key(p_queue, p_priority, p_enqueue_shard, block << 10)))
      FROM generate_series(p_first >> 10, (p_next - 1) >> 10) AS block
$body$;

-- Whether the positions [p_first, p_next) of a lane, which no committed row
-- filled when the caller looked, are settled: no producer that may still
-- write them is open, and none has committed since.
CREATE OR REPLACE FUNCTION @schema@.lane_gap_settled(
    p_queue TEXT, p_priority SMALLINT, p_enqueue_shard SMALLINT, p_first BIGINT, p_next BIGINT)
RETURNS BOOLEAN
LANGUAGE plpgsql
VOLATILE
SECURITY INVOKER
SET search_path = pg_catalog
AS $body$
DECLARE
    v_block BIGINT := p_first >> 10;
    v_key BIGINT;
    v_free BOOLEAN := TRUE;
BEGIN
    BEGIN
        WHILE v_free AND v_block <= (p_next - 1) >> 10 LOOP
            v_key := @schema@.lane_block_key(p_queue, p_priority, p_enqueue_shard, v_block << 10);
            v_free := pg_try_advisory_lock(v_key);
            IF v_free THEN
                PERFORM pg_advisory_unlock(v_key);
            END IF;
            v_block := v_block + 1;
        END LOOP;
    EXCEPTION WHEN OTHERS OR query_canceled THEN
        IF v_key IS NOT NULL AND @lock_held@ THEN
            PERFORM pg_advisory_unlock(v_key);
        END IF;
        RAISE;
    END;
    -- A new statement: it sees the producers that committed meanwhile.
    RETURN v_free AND NOT EXISTS (
        SELECT 1
          FROM @schema@.ready_segments AS segments
         WHERE segments.queue = p_queue
           AND segments.priority = p_priority
           AND segments.enqueue_shard = p_enqueue_shard
           AND segments.next_lane_seq > p_first
           AND segments.first_lane_seq < p_next);
END;
$body$;

-- The first position of [p_from, p_to) that no committed segment covers and
-- that is not settled, or NULL: claims and cursor moves stop there, since
-- the jobs of an open producer may still land on it.
CREATE OR REPLACE FUNCTION @schema@.lane_open_gap(
    p_queue TEXT, p_priority SMALLINT, p_enqueue_shard SMALLINT, p_from BIGINT, p_to BIGINT)
RETURNS BIGINT
LANGUAGE plpgsql
VOLATILE
SECURITY INVOKER
SET search_path = pg_catalog
AS $body$
DECLARE
    v_pos BIGINT := p_from;
    v_segment RECORD;
BEGIN
    FOR v_segment IN
        SELECT segments.first_lane_seq, segments.next_lane_seq
          FROM @schema@.ready_segments AS segments
         WHERE segments.queue = p_queue
           AND segments.priority = p_priority
           AND segments.enqueue_shard = p_enqueue_shard
           AND segments.next_lane_seq > p_from
           AND segments.first_lane_seq < p_to
         ORDER BY segments.next_lane_seq
    LOOP
        IF v_segment.first_lane_seq > v_pos THEN
            IF NOT @schema@.lane_gap_settled(p_queue, p_priority, p_enqueue_shard, v_pos,
                                             v_segment.first_lane_seq) THEN
                RETURN v_pos;
            END IF;
        END IF;
        v_pos := GREATEST(v_pos, v_segment.next_lane_seq);
        EXIT WHEN v_pos >= p_to;
    END LOOP;
    IF v_pos < p_to AND NOT @schema@.lane_gap_settled(p_queue, p_priority, p_enqueue_shard, v_pos, p_to) THEN
        RETURN v_pos;
    END IF;
    RETURN NULL;
END;
$body$;

CREATE OR REPLACE FUNCTION @schema@.set_sequence_next(p_seq_name TEXT, p_next BIGINT)
RETURNS VOID
LANGUAGE plpgsql
SECURITY INVOKER
SET search_path = pg_catalog
AS $body$
DECLARE
    v_parts TEXT[];
    v_seq TEXT;
    v_current BIGINT;
    v_lane RECORD;
BEGIN
@resolve_seq@
    v_current := @schema@.sequence_next_value(v_seq);
    IF p_next <= v_current THEN
        RETURN;
    END IF;
    -- A lane's claim cursor stops at the first row still live (see
    -- claim_cursor_reach, which comes with the claim function).
    SELECT heads.queue, heads.priority, heads.enqueue_shard INTO v_lane
      FROM @schema@.queue_claim_heads AS heads
     WHERE heads.seq_name = v_parts[cardinality(v_parts)];
    IF FOUND AND to_regprocedure(@schema_lit@ || '.claim_cursor_reach(text,smallint,smallint,bigint,bigint)') IS NOT NULL THEN
        p_next := @schema@.claim_cursor_reach(v_lane.queue, v_lane.priority, v_lane.enqueue_shard,
                                             v_current, p_next);
    END IF;
    PERFORM @schema@.move_sequence_next(v_seq, p_next);
END;
$body$;

CREATE OR REPLACE FUNCTION @schema@.ensure_lane_sequences(
    p_queue TEXT, p_priority SMALLINT, p_enqueue_shard SMALLINT)
RETURNS VOID
LANGUAGE plpgsql
SECURITY INVOKER
SET search_path = pg_catalog
AS $body$
DECLARE
    v_enqueue_name TEXT := @schema@.queue_lane_sequence_name('queue_enqueue_seq', p_queue, p_priority, p_enqueue_shard);
    v_claim_name TEXT := @schema@.queue_lane_sequence_name('queue_claim_seq', p_queue, p_priority, p_enqueue_shard);
    v_lane_key TEXT := format('%s:%s:%s:%s', @schema_lit@, p_queue, p_priority, p_enqueue_shard);
    v_seq TEXT;
BEGIN
    v_seq := format('%I.%I', @schema_lit@, v_enqueue_name);
@create_seq@
    v_seq := format('%I.%I', @schema_lit@, v_claim_name);
@create_seq@
    UPDATE @schema@.queue_enqueue_heads AS heads
       SET seq_name = v_enqueue_name
     WHERE heads.queue = p_queue
       AND heads.priority = p_priority
       AND heads.enqueue_shard = p_enqueue_shard
       AND heads.seq_name IS DISTINCT FROM v_enqueue_name;
    UPDATE @schema@.queue_claim_heads AS heads
       SET seq_name = v_claim_name
     WHERE heads.queue = p_queue
       AND heads.priority = p_priority
       AND heads.enqueue_shard = p_enqueue_shard
       AND heads.seq_name IS DISTINCT FROM v_claim_name;
END;
$body$;

CREATE OR REPLACE FUNCTION @schema@.reserve_enqueue_seq(
    p_queue TEXT, p_priority SMALLINT, p_enqueue_shard SMALLINT, p_count BIGINT)
RETURNS BIGINT
LANGUAGE plpgsql
SECURITY INVOKER
SET search_path = pg_catalog
AS $body$
DECLARE
    v_name TEXT;
    v_claim_name TEXT;
    v_ensured BOOLEAN;
    v_seq TEXT;
    v_key BIGINT;
    v_first BIGINT;
    v_got BIGINT;
BEGIN
    IF p_count IS NULL THEN
        RAISE EXCEPTION 'reserve_enqueue_seq: count must not be NULL' USING ERRCODE = '22023';
    END IF;
    IF p_count <= 0 THEN
        SELECT heads.seq_name INTO v_name
          FROM @schema@.queue_enqueue_heads AS heads
         WHERE heads.queue = p_queue
           AND heads.priority = p_priority
           AND heads.enqueue_shard = p_enqueue_shard;
        RETURN @schema@.sequence_next_value(v_name);
    END IF;

    -- A lane whose heads already name its sequences, and whose sequences
    -- exist, needs no ensuring; producers reserve once per job, and ensuring
    -- costs more than the reservation.
    SELECT enqueues.seq_name, claims.seq_name INTO v_name, v_claim_name
      FROM @schema@.queue_enqueue_heads AS enqueues
      LEFT JOIN @schema@.queue_claim_heads AS claims
        ON claims.queue = enqueues.queue
       AND claims.priority = enqueues.priority
       AND claims.enqueue_shard = enqueues.enqueue_shard
     WHERE enqueues.queue = p_queue
       AND enqueues.priority = p_priority
       AND enqueues.enqueue_shard = p_enqueue_shard;
    v_ensured := CASE
        WHEN v_name IS NULL OR v_claim_name IS NULL THEN FALSE
        ELSE v_name = @schema@.queue_lane_sequence_name('queue_enqueue_seq', p_queue, p_priority, p_enqueue_shard)
             AND v_claim_name = @schema@.queue_lane_sequence_name('queue_claim_seq', p_queue, p_priority, p_enqueue_shard)
             AND to_regclass(format('%I.%I', @schema_lit@, v_name)) IS NOT NULL
             AND to_regclass(format('%I.%I', @schema_lit@, v_claim_name)) IS NOT NULL
    END;
    IF v_ensured IS NOT TRUE THEN
        PERFORM @schema@.ensure_lane_sequences(p_queue, p_priority, p_enqueue_shard);
        SELECT heads.seq_name INTO v_name
          FROM @schema@.queue_enqueue_heads AS heads
         WHERE heads.queue = p_queue
           AND heads.priority = p_priority
           AND heads.enqueue_shard = p_enqueue_shard;
    END IF;
    IF v_name IS NULL THEN
        RAISE EXCEPTION 'missing enqueue lane sequence for queue %, priority %, shard %',
            p_queue, p_priority, p_enqueue_shard
            USING ERRCODE = '55000';
    END IF;
    -- ensure_lane_sequences has just written the bare generated name.
    v_seq := format('%I.%I', @schema_lit@, v_name);

    -- The sequence's lock is held only while the values are handed out, so
    -- that the blocks are held before anyone can see the values; the blocks
    -- stay held until the caller's transaction ends (see lane_block_key).
    -- Producers of a lane, or of lanes in any order, never wait for each
    -- other's commits. An abort leaves a gap, settled once its blocks are
    -- free.
    v_key := hashtextextended(v_seq, 0);
    BEGIN
        PERFORM pg_advisory_lock(v_key);
        v_first := @schema@.sequence_next_value(v_seq);
        PERFORM @schema@.hold_lane_blocks(p_queue, p_priority, p_enqueue_shard, v_first, v_first + p_count);
        v_got := nextval(v_seq::regclass);
        IF v_got <> v_first THEN
            -- Moved without the lock by a writer of another kind.
            PERFORM @schema@.hold_lane_blocks(p_queue, p_priority, p_enqueue_shard, v_got, v_got + p_count);
        END IF;
        IF p_count > 1 THEN
            PERFORM setval(v_seq::regclass, v_got + p_count - 1, true);
        END IF;
    EXCEPTION WHEN OTHERS OR query_canceled THEN
        IF @lock_held@ THEN
            PERFORM pg_advisory_unlock(v_key);
        END IF;
        RAISE;
    END;
    PERFORM pg_advisory_unlock(v_key);
    RETURN v_got;
END;
$body$;

CREATE OR REPLACE FUNCTION @schema@.queue_enqueue_head_sequence_sync()
RETURNS TRIGGER
LANGUAGE plpgsql
SECURITY INVOKER
SET search_path = pg_catalog
AS $body$
DECLARE
    v_name TEXT := @schema@.queue_lane_sequence_name('queue_enqueue_seq', NEW.queue, NEW.priority, NEW.enqueue_shard);
    v_lane_key TEXT := format('%s:%s:%s:%s', @schema_lit@, NEW.queue, NEW.priority, NEW.enqueue_shard);
    v_seq TEXT;
    v_key BIGINT;
    v_count BIGINT;
    v_first BIGINT;
BEGIN
    v_seq := format('%I.%I', @schema_lit@, v_name);
@create_seq@
    NEW.seq_name := v_name;

    IF TG_OP = 'UPDATE' AND NEW.next_seq > OLD.next_seq THEN
        -- A writer of the older shape bumps next_seq by n: reserve n lane
        -- sequences and show the sequence's new next value in the row.
        v_count := NEW.next_seq - OLD.next_seq;
        v_key := hashtextextended(v_seq, 0);
        BEGIN
            PERFORM pg_advisory_lock(v_key);
            v_first := @schema@.sequence_next_value(v_seq);
            PERFORM @schema@.hold_lane_blocks(NEW.queue, NEW.priority, NEW.enqueue_shard, v_first, v_first + v_count);
            v_first := nextval(v_seq::regclass);
            IF v_count > 1 THEN
                PERFORM setval(v_seq::regclass, v_first + v_count - 1, true);
            END IF;
        EXCEPTION WHEN OTHERS OR query_canceled THEN
            IF @lock_held@ THEN
                PERFORM pg_advisory_unlock(v_key);
            END IF;
            RAISE;
        END;
        PERFORM pg_advisory_unlock(v_key);
        NEW.next_seq := v_first + v_count;
    ELSE
        PERFORM @schema@.set_sequence_next(v_name, NEW.next_seq);
    END IF;
    RETURN NEW;
END;
$body$;

CREATE OR REPLACE FUNCTION @schema@.queue_claim_head_sequence_sync()
RETURNS TRIGGER
LANGUAGE plpgsql
SECURITY INVOKER
SET search_path = pg_catalog
AS $body$
DECLARE
    v_name TEXT := @schema@.queue_lane_sequence_name('queue_claim_seq', NEW.queue, NEW.priority, NEW.enqueue_shard);
    v_lane_key TEXT := format('%s:%s:%s:%s', @schema_lit@, NEW.queue, NEW.priority, NEW.enqueue_shard);
    v_seq TEXT;
BEGIN
    v_seq := format('%I.%I', @schema_lit@, v_name);
@create_seq@
    NEW.seq_name := v_name;
    -- Claim cursors move only after the claiming transaction has committed
    -- (a sequence move cannot be rolled back), so an UPDATE of claim_seq
    -- never moves the sequence.
    IF TG_OP = 'INSERT' THEN
        PERFORM @schema@.set_sequence_next(v_name, NEW.claim_seq);
    END IF;
    RETURN NEW;
END;
$body$;
$tpl$;

    v_sql := replace(v_sql, '@resolve_seq@', v_resolve_seq);
    v_sql := replace(v_sql, '@create_seq@', v_create_seq);
    v_sql := replace(v_sql, '@lock_held@', v_lock_held);
    v_sql := replace(v_sql, '@schema_lit@', quote_literal(p_schema));
    v_sql := replace(v_sql, '@schema@', quote_ident(p_schema));
    EXECUTE v_sql;

    -- A trigger is (re)created only when it is missing or differs: DROP
    -- TRIGGER locks the head table against every claimer and producer until
    -- the installing transaction commits, and a refresh of a current
    -- substrate has nothing to change. Wanted: BEFORE INSERT OR UPDATE OF the
    -- cursor column, FOR EACH ROW (tgtype 23), calling the sync function.
    FOR v_trigger IN
        SELECT * FROM (VALUES
            ('queue_enqueue_heads', 'queue_enqueue_heads_sequence_sync', 'next_seq',
             'queue_enqueue_head_sequence_sync'),
            ('queue_claim_heads', 'queue_claim_heads_sequence_sync', 'claim_seq',
             'queue_claim_head_sequence_sync')
        ) AS wanted(table_name, trigger_name, column_name, function_name)
    LOOP
        SELECT tr.tgfoid = format('%I.%I()', p_schema, v_trigger.function_name)::regprocedure
               AND tr.tgtype = 23
               AND tr.tgattr::text = (SELECT a.attnum::text FROM pg_attribute AS a
                                       WHERE a.attrelid = tr.tgrelid
                                         AND a.attname = v_trigger.column_name)
          INTO v_current
          FROM pg_trigger AS tr
         WHERE tr.tgrelid = format('%I.%I', p_schema, v_trigger.table_name)::regclass
           AND tr.tgname = v_trigger.trigger_name
           AND NOT tr.tgisinternal;
        IF FOUND AND v_current THEN
            CONTINUE;
        ELSIF FOUND THEN
            EXECUTE format('DROP TRIGGER %I ON %I.%I', v_trigger.trigger_name, p_schema, v_trigger.table_name);
        END IF;
        EXECUTE format('CREATE TRIGGER %I BEFORE INSERT OR UPDATE OF %I ON %I.%I '
                       'FOR EACH ROW EXECUTE FUNCTION %I.%I()',
                       v_trigger.trigger_name, v_trigger.column_name, p_schema, v_trigger.table_name,
                       p_schema, v_trigger.function_name);
    END LOOP;
END;
$install$;

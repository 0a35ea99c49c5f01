-- Lane lookups include the enqueue shard; the narrow lane indexes of every
-- registered substrate are replaced by shard-aware ones.
DO $lane_shard_indexes$
DECLARE
    r RECORD;
    v_short TEXT;
    v_slot TEXT;
    v_index TEXT;
BEGIN
    IF to_regclass('qel.runtime_storage_backends') IS NULL THEN
        RETURN;
    END IF;
    FOR r IN
        SELECT cn.nspname AS child_schema, c.relname AS child, p.relname AS parent, pn.nspname AS schema_name
        FROM pg_inherits AS i
        JOIN pg_class AS c ON c.oid = i.inhrelid
        JOIN pg_namespace AS cn ON cn.oid = c.relnamespace
        JOIN pg_class AS p ON p.oid = i.inhparent
        JOIN pg_namespace AS pn ON pn.oid = p.relnamespace
        WHERE p.relname IN ('ready_entries', 'done_entries', 'leases')
          AND pn.nspname IN (SELECT b.schema_name FROM qel.runtime_storage_backends AS b
                             WHERE b.schema_name IS NOT NULL)
          AND left(c.relname, length(p.relname) + 1) = p.relname || '_'
        ORDER BY pn.nspname, p.relname, c.relname
    LOOP
        v_short := CASE r.parent WHEN 'ready_entries' THEN 'ready' WHEN 'done_entries' THEN 'done' ELSE 'leases' END;
        v_slot := substr(r.child, length(r.parent) + 2);
        v_index := format('idx_%s_%s_%s_lane_shard', r.schema_name, v_short, v_slot);
        IF to_regclass(format('%I.%I', r.child_schema, v_index)) IS NULL THEN
            EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.%I (queue, priority, enqueue_shard, lane_seq)',
                v_index, r.child_schema, r.child);
        END IF;
        v_index := format('idx_%s_%s_%s_lane', r.schema_name, v_short, v_slot);
        IF to_regclass(format('%I.%I', r.child_schema, v_index)) IS NOT NULL THEN
            EXECUTE format('DROP INDEX IF EXISTS %I.%I', r.child_schema, v_index);
        END IF;
    END LOOP;
END
$lane_shard_indexes$;

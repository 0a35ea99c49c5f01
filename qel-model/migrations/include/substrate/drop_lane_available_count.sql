-- The available count of a lane is derived from its enqueue and claim
-- cursors; the cached column could only drift from them.
DO $drop_lane_available_count$
DECLARE
    v_schema TEXT;
BEGIN
    IF to_regclass('qel.runtime_storage_backends') IS NULL THEN
        RETURN;
    END IF;
    SELECT b.schema_name INTO v_schema
    FROM qel.runtime_storage_backends AS b
    WHERE b.backend = 'queue_storage'
    LIMIT 1;
    IF v_schema IS NULL OR to_regclass(format('%I.queue_lanes', v_schema)) IS NULL THEN
        RETURN;
    END IF;
    IF EXISTS (SELECT 1 FROM pg_attribute
               WHERE attrelid = format('%I.queue_lanes', v_schema)::regclass
                 AND attname = 'available_count' AND NOT attisdropped) THEN
        EXECUTE format('ALTER TABLE %I.queue_lanes DROP COLUMN IF EXISTS available_count', v_schema);
    END IF;
END
$drop_lane_available_count$;

-- Program code routes by the marker row while SQL routes by the state row;
-- put back a marker that went missing so that both agree again.
DO $$
DECLARE
    v_schema TEXT := qel.active_queue_storage_schema();
BEGIN
    IF v_schema IS NOT NULL THEN
        INSERT INTO qel.runtime_storage_backends (backend, schema_name, updated_at)
        VALUES ('queue_storage', v_schema, now())
        ON CONFLICT (backend) DO UPDATE
            SET schema_name = EXCLUDED.schema_name,
                updated_at  = EXCLUDED.updated_at;
    END IF;
END
$$;

-- Substrate rows keep metadata, tags, errors and progress in one JSONB
-- payload; these two unpack the array members into the canonical columns.
-- A member of the wrong shape reads as empty rather than failing every read
-- of qel.jobs.
CREATE OR REPLACE FUNCTION qel.queue_storage_payload_tags(p_payload JSONB)
RETURNS TEXT[]
LANGUAGE sql
IMMUTABLE
SET search_path = pg_catalog
AS $$
    SELECT COALESCE(array_agg(tag.value ORDER BY tag.ordinality), ARRAY[]::text[])
    FROM jsonb_array_elements_text(
             CASE WHEN jsonb_typeof(p_payload -> 'tags') = 'array'
                  THEN p_payload -> 'tags' ELSE '[]'::jsonb END)
         WITH ORDINALITY AS tag(value, ordinality)
$$;

-- An empty history reads as NULL, as a canonical job without errors would.
CREATE OR REPLACE FUNCTION qel.queue_storage_payload_errors(p_payload JSONB)
RETURNS JSONB[]
LANGUAGE sql
IMMUTABLE
SET search_path = pg_catalog
AS $$
    SELECT CASE
        WHEN jsonb_typeof(e.errors) <> 'array' OR jsonb_array_length(e.errors) = 0 THEN NULL
        ELSE ARRAY(SELECT item.value
                   FROM jsonb_array_elements(e.errors) WITH ORDINALITY AS item(value, ordinality)
                   ORDER BY item.ordinality)
    END
    FROM (SELECT COALESCE(NULLIF(p_payload -> 'errors', 'null'::jsonb), '[]'::jsonb) AS errors) AS e
$$;

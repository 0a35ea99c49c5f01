-- How many enqueue shards a queue's lanes are split into in queue storage.
ALTER TABLE qel.queue_meta
    ADD COLUMN IF NOT EXISTS enqueue_shards SMALLINT NOT NULL DEFAULT 1;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'queue_meta_enqueue_shards_range'
                     AND conrelid = 'qel.queue_meta'::regclass) THEN
        ALTER TABLE qel.queue_meta
            ADD CONSTRAINT queue_meta_enqueue_shards_range
            CHECK (enqueue_shards BETWEEN 1 AND 64);
    END IF;
END
$$;

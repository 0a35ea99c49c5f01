-- Wakes workers listening on the queue's channel. PostgreSQL delivers the
-- notification at commit, so a rolled-back insert announces nothing, and it
-- folds equal notifications of one transaction into one: a statement sends
-- one per queue that received a job ready now.
--
-- A channel is an identifier of at most 63 bytes: pg_notify refuses a longer
-- name, which would make every insert into a queue with a long name fail,
-- while LISTEN cuts a long name down to 63 bytes. Notifying on the name cut
-- the same way reaches the workers that listen on the queue's full channel.
CREATE OR REPLACE FUNCTION qel.notify_queues(p_queues TEXT[])
RETURNS VOID
LANGUAGE plpgsql
AS $$
DECLARE
    queue   TEXT;
    channel TEXT;
BEGIN
    FOREACH queue IN ARRAY COALESCE(p_queues, '{}') LOOP
        channel := 'qel:' || queue;
        IF octet_length(channel) > 63 THEN
            channel := left(channel, 63);
            WHILE octet_length(channel) > 63 LOOP
                channel := left(channel, -1);
            END LOOP;
        END IF;
        PERFORM pg_notify(channel, '');
    END LOOP;
END
$$;

-- Inside an outer statement on qel.jobs the queues are collected and
-- notified when that statement ends (see qel.note_job_keys).
CREATE OR REPLACE FUNCTION qel.notify_new_job()
RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    queues TEXT[];
BEGIN
    SELECT array_agg(DISTINCT queue) INTO queues
    FROM new_rows
    WHERE state = 'available' AND run_at <= now();
    IF queues IS NULL THEN
        RETURN NULL;
    END IF;
    IF COALESCE(current_setting('qel.jobs_statement_depth', true), '') = '' THEN
        PERFORM qel.notify_queues(queues);
    ELSE
        PERFORM qel.collect_job_keys('qel.jobs_statement_notify', queues);
    END IF;
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER trg_qel_notify
    AFTER INSERT ON qel.jobs_hot
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT
    EXECUTE FUNCTION qel.notify_new_job();

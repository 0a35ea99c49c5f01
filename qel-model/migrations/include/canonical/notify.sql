-- Wakes workers listening on the queue's channel. PostgreSQL delivers the
-- notification at commit, so a rolled-back insert announces nothing.
--
-- A channel is an identifier of at most 63 bytes: pg_notify refuses a longer
-- name, which would make every insert into a queue with a long name fail,
-- while LISTEN cuts a long name down to 63 bytes. Notifying on the name cut
-- the same way reaches the workers that listen on the queue's full channel.
CREATE OR REPLACE FUNCTION qel.notify_new_job()
RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    channel TEXT := 'qel:' || NEW.queue;
BEGIN
    IF octet_length(channel) > 63 THEN
        channel := left(channel, 63);
        WHILE octet_length(channel) > 63 LOOP
            channel := left(channel, -1);
        END LOOP;
    END IF;
    PERFORM pg_notify(channel, '');
    RETURN NEW;
END
$$;

CREATE OR REPLACE TRIGGER trg_qel_notify
    AFTER INSERT ON qel.jobs_hot
    FOR EACH ROW
    WHEN (NEW.state = 'available' AND NEW.run_at <= now())
    EXECUTE FUNCTION qel.notify_new_job();

-- The canonical engine's claim as worker runtimes run it: the oldest
-- available jobs of the queue locked with SKIP LOCKED and marked running in
-- one statement. pgbench scripts append their own final statement over
-- "claimed"; :batch is the batch size, :queue the queue (a quoted literal
-- under pgbench's simple protocol, the bare name under -M prepared).
WITH picked AS (
    SELECT id FROM qel.jobs_hot
    WHERE queue = :queue AND state = 'available' AND run_at <= now()
    ORDER BY priority, run_at, id
    LIMIT :batch
    FOR UPDATE SKIP LOCKED),
claimed AS (
    UPDATE qel.jobs_hot AS j
    SET state = 'running', attempt = j.attempt + 1, run_lease = j.run_lease + 1,
        attempted_at = clock_timestamp(), heartbeat_at = clock_timestamp()
    FROM picked WHERE j.id = picked.id
    RETURNING j.id, j.run_lease)

-- The reference: a plain table claimed with FOR UPDATE SKIP LOCKED, then
-- completed by id.
/*claim*/ WITH picked AS (
    SELECT id FROM bench_jobs
    WHERE queue = :queue AND state = 'queued' AND run_at <= now()
    ORDER BY run_at, id
    LIMIT :batch
    FOR UPDATE SKIP LOCKED),
claimed AS (
    UPDATE bench_jobs AS j SET state = 'running', attempts = j.attempts + 1, locked_at = now()
    FROM picked WHERE j.id = picked.id
    RETURNING j.id)
SELECT count(*) AS n, COALESCE(array_agg(id), '{}') AS ids FROM claimed \gset
\if :n > 0
/*complete*/ UPDATE bench_jobs SET state = 'done', finished_at = now()
WHERE id = ANY(:ids::bigint[]) AND state = 'running';
\else
\sleep :idle ms
\endif

-- pg-boss 12 as its client sends it (fetch, then the fenced completion), read
-- from its package and its statement log; only the row list of the fetch is
-- folded into arrays for the driver.
/*claim*/ WITH
      next AS (
        SELECT j.id
        FROM pgboss.job_common j
        WHERE j.name = 'bench'
          AND j.state < 'active'
          AND NOT j.blocked
          AND NOT EXISTS (SELECT 1 FROM pgboss.queue pq WHERE pq.name = 'bench' AND pq.paused_on IS NOT NULL)
          AND j.start_after <= pgboss.job_now()
        ORDER BY j.priority desc, j.created_on
        LIMIT :batch
        FOR UPDATE OF j SKIP LOCKED
      ),
      fetched AS (
      UPDATE pgboss.job_common j SET
        state = 'active',
        started_on = pgboss.job_now(),
        heartbeat_on = pgboss.job_now(),
        retry_count = CASE WHEN started_on IS NOT NULL THEN retry_count + 1 ELSE retry_count END
      FROM next
      WHERE name = 'bench' AND j.id = next.id
      RETURNING j.id, name, data, retry_count as "retryCount", expire_seconds as "expireInSeconds", heartbeat_seconds as "heartbeatSeconds", group_id as "groupId", group_tier as "groupTier", j.trace_context as "__traceContext")
SELECT count(*) AS n, COALESCE(array_agg(id), '{}') AS ids,
       COALESCE(array_agg(id::text || ':' || "retryCount"::text), '{}') AS fences
FROM fetched \gset
\if :n > 0
/*complete*/ WITH results AS (
      UPDATE pgboss.job_common
      SET completed_on = pgboss.job_now(),
        state = 'completed',
        output = NULL::jsonb,
        blocked = blocked,
        pending_dependencies = pending_dependencies
      WHERE name = 'bench'
        AND id = ANY(:ids::uuid[])
        AND state = 'active'
        AND state = 'active'
        AND (id::text || ':' || retry_count::text) = ANY(:fences::text[])
      RETURNING id
    )
    SELECT COUNT(*), COALESCE(array_agg(id), '{}'::uuid[]) AS ids FROM results;
\else
\sleep :idle ms
\endif

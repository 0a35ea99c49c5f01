-- graphile-worker 0.18 fetching a batch (its get_job query for a batch size
-- above one, queue strategy 2) and completing the batch, read from its
-- package and its statement log; only the row list of the fetch is folded
-- into an array for the driver. :worker is the worker id, :tasks its task ids.
-- For one job at a time peers.sh drops the "j" step that keeps one job per
-- named queue, as graphile-worker's own query for one job does, and deletes
-- the one job by its id.
/*claim*/ with j_raw as (
  select jobs.job_queue_id, jobs.priority, jobs.run_at, jobs.id
    from "graphile_worker"._private_jobs as jobs
    where jobs.is_available = true
    and run_at <= now()
    and task_id = any(:tasks::int[])
    and (
      jobs.job_queue_id is null
      or
      jobs.job_queue_id in (
        select id
        from "graphile_worker"._private_job_queues as job_queues
        where job_queues.is_available = true
        for update
        skip locked
      )
    )
    order by priority asc, run_at asc
    limit :batch
    for update
    skip locked
),
j as (
  select distinct on (job_queue_id, case when job_queue_id is null then id end)
      job_queue_id, priority, run_at, id
    from j_raw
    order by job_queue_id, case when job_queue_id is null then id end, priority asc, run_at asc
),
q as (
  update "graphile_worker"._private_job_queues as job_queues
    set
      locked_by = :worker::text,
      locked_at = now()
    from j
    where job_queues.id = j.job_queue_id
),
fetched as (
  update "graphile_worker"._private_jobs as jobs
    set
      attempts = jobs.attempts + 1,
      locked_by = :worker::text,
      locked_at = now()
    from j
    where jobs.id = j.id
    returning *, jobs.id as claimed_id)
select count(*) as n, coalesce(array_agg(claimed_id), '{}') as ids from fetched \gset
\if :n > 0
/*complete*/ delete from "graphile_worker"._private_jobs as jobs
using unnest(:ids::bigint[]) n(n)
where id = n;
\else
\sleep :idle ms
\endif

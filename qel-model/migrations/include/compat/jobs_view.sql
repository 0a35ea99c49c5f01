-- The jobs view over either engine. Its rows are exactly those of
-- qel.jobs_compat(), but the canonical tables are read here directly, so
-- that a lookup by id reaches the primary-key indexes and an ordered read by
-- id can merge the ordered index scans, instead of materialising every job
-- through the set-returning function.
--
-- Which engine contributes is decided by one routing test per statement
-- (an InitPlan over qel.active_queue_storage_schema()) that the planner
-- pushes into every branch as a one-time filter: exactly one engine's rows
-- are read. The test sits on the outer query rather than on each branch,
-- because branches with WHERE clauses of their own would not be merged into
-- one append relation and would lose their indexes' ordering.
CREATE OR REPLACE VIEW qel.jobs AS
SELECT j.id, j.kind, j.queue, j.args, j.state, j.priority, j.attempt, j.max_attempts,
       j.run_at, j.heartbeat_at, j.deadline_at, j.attempted_at, j.finalized_at,
       j.created_at, j.errors, j.metadata, j.tags, j.unique_key, j.unique_states,
       j.callback_id, j.callback_timeout_at, j.callback_filter, j.callback_on_complete,
       j.callback_on_fail, j.callback_transform, j.run_lease, j.progress
FROM (
    SELECT FALSE AS from_substrate,
           h.id, h.kind, h.queue, h.args, h.state, h.priority, h.attempt, h.max_attempts,
           h.run_at, h.heartbeat_at, h.deadline_at, h.attempted_at, h.finalized_at,
           h.created_at, h.errors, h.metadata, h.tags, h.unique_key, h.unique_states,
           h.callback_id, h.callback_timeout_at, h.callback_filter, h.callback_on_complete,
           h.callback_on_fail, h.callback_transform, h.run_lease, h.progress
    FROM qel.jobs_hot AS h
    UNION ALL
    SELECT FALSE,
           s.id, s.kind, s.queue, s.args, s.state, s.priority, s.attempt, s.max_attempts,
           s.run_at, s.heartbeat_at, s.deadline_at, s.attempted_at, s.finalized_at,
           s.created_at, s.errors, s.metadata, s.tags, s.unique_key, s.unique_states,
           s.callback_id, s.callback_timeout_at, s.callback_filter, s.callback_on_complete,
           s.callback_on_fail, s.callback_transform, s.run_lease, s.progress
    FROM qel.scheduled_jobs AS s
    UNION ALL
    SELECT TRUE,
           c.id, c.kind, c.queue, c.args, c.state, c.priority, c.attempt, c.max_attempts,
           c.run_at, c.heartbeat_at, c.deadline_at, c.attempted_at, c.finalized_at,
           c.created_at, c.errors, c.metadata, c.tags, c.unique_key, c.unique_states::bit(8),
           c.callback_id, c.callback_timeout_at, c.callback_filter, c.callback_on_complete,
           c.callback_on_fail, c.callback_transform, c.run_lease, c.progress
    FROM qel.jobs_compat() AS c
) AS j
WHERE j.from_substrate = ((SELECT qel.active_queue_storage_schema()) IS NOT NULL);

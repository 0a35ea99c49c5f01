-- The statements GET /api/storage runs in the canonical engine, as the server sends them.
SELECT * FROM qel.storage_status();
SELECT COALESCE((SELECT count(*) FROM qel.jobs_hot WHERE state NOT IN ('completed', 'failed', 'cancelled')), 0) + COALESCE((SELECT count(*) FROM qel.scheduled_jobs), 0);
SELECT instance_id, hostname, pid, version, storage_capability, transition_role, started_at, last_seen_at, snapshot_interval_ms, healthy, postgres_connected, poll_loop_alive, heartbeat_alive, maintenance_alive, shutting_down, leader, global_max_workers, queues FROM qel.runtime_instances ORDER BY leader DESC, last_seen_at DESC, started_at DESC;

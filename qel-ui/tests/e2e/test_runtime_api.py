"""GET /api/runtime: the worker runtime instances and their counts, from the
runtime dashboard cache."""
import uuid

from conftest import serve


def runtime(db, healthy, leader, seen_ago="0 seconds"):
    instance = str(uuid.uuid4())
    with db.connect() as conn:
        conn.execute(
            "INSERT INTO qel.runtime_instances (instance_id, pid, version, started_at, last_seen_at, "
            "snapshot_interval_ms, healthy, postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, "
            "leader, storage_capability, transition_role) VALUES (%s, 1, 'w', now() - interval '1 day', "
            "now() - %s::interval, 1000, %s, TRUE, TRUE, TRUE, FALSE, %s, 'canonical', 'auto')",
            (instance, seen_ago, healthy, leader))
    return instance


def test_counts_and_instances(start_server, migrated_db):
    s = serve(start_server, migrated_db, "--cache-ttl", "3600")
    r = s.get("/api/runtime")
    assert (r.status_code, r.headers["content-type"], r.text) == (
        200, "application/json", '{"total_instances":0,"live_instances":0,"stale_instances":0,'
                                 '"healthy_instances":0,"leader_instances":0,"instances":[]}')
    # Cached: rows written since are not read until something invalidates.
    stale = runtime(migrated_db, healthy=True, leader=True, seen_ago="1 hour")
    live_healthy = runtime(migrated_db, healthy=True, leader=False)
    live_sick = runtime(migrated_db, healthy=False, leader=False, seen_ago="1 second")
    assert s.get("/api/runtime").json()["total_instances"] == 0
    with migrated_db.connect() as conn:
        conn.execute("INSERT INTO qel.cron_jobs (name, cron_expr, kind) VALUES ('c', '@hourly', 'k')")
    assert s.post("/api/cron/c/resume").status_code == 200

    overview = s.get("/api/runtime").json()
    assert list(overview) == ["total_instances", "live_instances", "stale_instances", "healthy_instances",
                              "leader_instances", "instances"]
    assert [overview[k] for k in list(overview)[:5]] == [3, 2, 1, 1, 0]
    # Leaders first (the stale one reports itself leader), then the latest seen.
    assert [(i["instance_id"], i["stale"]) for i in overview["instances"]] == [
        (stale, True), (live_healthy, False), (live_sick, False)]


def test_two_live_leaders_both_count(start_server, migrated_db):
    runtime(migrated_db, healthy=True, leader=True)
    runtime(migrated_db, healthy=False, leader=True)
    overview = serve(start_server, migrated_db, "--read-only").get("/api/runtime").json()
    assert [overview[k] for k in list(overview)[:5]] == [2, 2, 0, 1, 2]

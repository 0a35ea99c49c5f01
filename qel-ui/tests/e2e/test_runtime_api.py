"""GET /api/runtime and /api/queues/runtime: the worker runtime instances
with their counts, and what they report per queue, each from its dashboard
cache."""
import json
import uuid

from conftest import serve


CONFIG = {"mode": "weighted", "max_workers": 4, "min_workers": None, "weight": 1, "global_max_workers": None,
          "poll_interval_ms": 1000, "deadline_duration_secs": 60, "priority_aging_interval_secs": 30,
          "claimers": None, "claim_batch_size": None, "dlq_enabled": None, "rate_limit": None}


def runtime(db, healthy, leader, seen_ago="0 seconds", queues=()):
    instance = str(uuid.uuid4())
    with db.connect() as conn:
        conn.execute(
            "INSERT INTO qel.runtime_instances (instance_id, pid, version, started_at, last_seen_at, "
            "snapshot_interval_ms, healthy, postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, "
            "leader, storage_capability, transition_role, queues) VALUES (%s, 1, 'w', now() - interval '1 day', "
            "now() - %s::interval, 1000, %s, TRUE, TRUE, TRUE, FALSE, %s, 'canonical', 'auto', %s::jsonb)",
            (instance, seen_ago, healthy, leader, json.dumps(list(queues))))
    return instance


def snapshot(queue, in_flight=1, held=None, **config):
    return {"queue": queue, "in_flight": in_flight, "overflow_held": held, "config": {**CONFIG, **config}}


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


def test_queue_runtime_summaries(start_server, migrated_db):
    s = serve(start_server, migrated_db, "--cache-ttl", "3600")
    assert (s.get("/api/queues/runtime").status_code, s.get("/api/queues/runtime").text) == (200, "[]")
    runtime(migrated_db, healthy=True, leader=True, queues=[snapshot("ab", 2, 3), snapshot("B"), snapshot("a")])
    runtime(migrated_db, healthy=False, leader=False, queues=[snapshot("ab", 5, 1, max_workers=8), snapshot("A")])
    runtime(migrated_db, healthy=True, leader=False, seen_ago="1 hour", queues=[snapshot("ab", 50, 50)])
    runtime(migrated_db, healthy=True, leader=False)
    # Cached until an invalidating action.
    assert s.get("/api/queues/runtime").text == "[]"
    with migrated_db.connect() as conn:
        conn.execute("INSERT INTO qel.cron_jobs (name, cron_expr, kind) VALUES ('c', '@hourly', 'k')")
    assert s.post("/api/cron/c/pause").status_code == 200

    r = s.get("/api/queues/runtime")
    assert (r.status_code, r.headers["content-type"]) == (200, "application/json")
    summaries = r.json()
    # Byte order: upper case first, a name before the longer ones it begins.
    assert [q["queue"] for q in summaries] == ["A", "B", "a", "ab"]
    ab = summaries[3]
    assert list(ab) == ["queue", "instance_count", "live_instances", "stale_instances", "healthy_instances",
                        "total_in_flight", "overflow_held_total", "config_mismatch", "config"]
    assert [ab[k] for k in list(ab)[1:8]] == [3, 2, 1, 1, 7, 4, True]
    assert ab["config"] == CONFIG
    assert summaries[1]["config"]["mode"] == "weighted" and summaries[1]["overflow_held_total"] == 0

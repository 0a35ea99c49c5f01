"""The queue routes of `qel serve`: the cached overview of every queue, one
queue, pause, resume and drain, and the dashboard reads of an empty
database, in both engines."""
import pytest

from admin_rows import (ENGINES, READ_ONLY, caches_invalidated, claim, describe, engine_db,  # noqa: F401
                        enter_engine, fixture, insert_job, insert_jobs, refresh_admin_metadata, runtime)
from conftest import serve

SHAPES = fixture("queues")


def paused(db, queue):
    return db.scalar(
        "SELECT (SELECT paused::text || ':' || COALESCE(paused_by, '-') FROM qel.queue_meta WHERE queue = %s)",
        (queue,))


def test_an_empty_database(start_server, engine_db):
    s = serve(start_server, engine_db)
    stats = s.get("/api/stats")
    assert (stats.status_code, list(stats.json()), set(stats.json().values())) == (200, SHAPES["states"], {0})
    for path in ["/api/queues", "/api/queues/runtime", "/api/kinds", "/api/stats/timeseries", "/api/jobs"]:
        r = s.get(path)
        assert (r.status_code, r.headers["content-type"], r.text) == (200, "application/json", "[]"), path


def test_jobs_of_a_paused_queue_show_in_the_overview(start_server, engine_db):
    s = serve(start_server, engine_db, "--cache-ttl", "3600")
    assert s.get("/api/queues").text == "[]"
    insert_jobs(engine_db, 3, queue="q")
    if engine_db.engine == "canonical":
        refresh_admin_metadata(engine_db)
    r = s.post("/api/queues/q/pause", json={"paused_by": "ops"})
    assert (r.status_code, r.text) == (200, '{"ok":true}')
    # The pause reloads the cached overview within its time-to-live.
    overview = s.get("/api/queues").json()
    assert [list(o) for o in overview] == [SHAPES["overview_members"]]
    q = overview[0]
    assert {k: q[k] for k in ["queue", "total_queued", "available", "running", "failed", "paused", "tags", "extra",
                              "display_name", "descriptor_stale", "descriptor_mismatch"]} == {
        "queue": "q", "total_queued": 3, "available": 3, "running": 0, "failed": 0, "paused": True, "tags": [],
        "extra": {}, "display_name": None, "descriptor_stale": False, "descriptor_mismatch": False}
    assert q["lag_seconds"] >= 0
    one = s.get("/api/queues/q").json()
    assert {k: v for k, v in one.items() if k != "lag_seconds"} == {k: v for k, v in q.items() if k != "lag_seconds"}
    assert list(one) == SHAPES["overview_members"]
    assert paused(engine_db, "q") == "true:ops"

    assert s.post("/api/queues/q/resume").text == '{"ok":true}'
    assert s.get("/api/queues").json()[0]["paused"] is False
    assert paused(engine_db, "q") == "false:ops"


def test_one_queue_by_exact_name(start_server, engine_db):
    runtime(engine_db, queue_hashes={"reported": "h1"})
    describe(engine_db, "queue", "described", {"display_name": "Described", "tags": ["a"], "extra": {"x": 1}})
    s = serve(start_server, engine_db)
    assert s.post("/api/queues/meta-only/pause", json={}).status_code == 200
    assert paused(engine_db, "meta-only") == "true:-"
    # Every source names a queue: worker reports, descriptors, queue metadata.
    assert [q["queue"] for q in s.get("/api/queues?anything=1").json()] == ["described", "meta-only", "reported"]
    reported = s.get("/api/queues/reported").json()
    assert (reported["total_queued"], reported["display_name"], reported["tags"], reported["extra"],
            reported["lag_seconds"], reported["paused"]) == (0, None, [], {}, None, False)
    assert s.get("/api/queues/described").json()["display_name"] == "Described"
    for name in ["Described", "nope", "described%20"]:
        r = s.get(f"/api/queues/{name}")
        shown = name.replace("%20", " ")
        assert (r.status_code, r.json()) == (404, {"error": f"queue '{shown}' not found"})


def test_a_claim_held_only_by_its_receipt_counts_once_as_running(start_server, migrated_db):
    enter_engine(migrated_db, "queue_storage")
    insert_jobs(migrated_db, 2, queue="q")
    with migrated_db.connect() as conn:
        claimed = conn.execute("SELECT job_id FROM qel_test.claim('qel', 'q', 1, 30.0, 0, true)").fetchone()[0]
    s = serve(start_server, migrated_db)
    q = s.get("/api/queues/q").json()
    assert (q["running"], q["available"], q["total_queued"]) == (1, 1, 2)
    jobs = s.get("/api/jobs").json()
    assert sorted((j["id"], j["state"]) for j in jobs if j["id"] == claimed) == [(claimed, "running")]
    assert len(jobs) == 2


def test_drain_cancels_what_waits_and_leaves_running_jobs(start_server, engine_db):
    insert_jobs(engine_db, 3, queue="q")
    insert_jobs(engine_db, 2, queue="q", state="scheduled")
    insert_jobs(engine_db, 1, queue="other")
    running, _ = claim(engine_db, engine_db.engine, queue="q")
    s = serve(start_server, engine_db)
    r = s.post("/api/queues/q/drain")
    assert (r.status_code, r.text) == (200, '{"drained":4}')
    assert engine_db.scalar("SELECT string_agg(state::text, ',' ORDER BY id) FROM qel.jobs WHERE queue = 'q'") == (
        "running,cancelled,cancelled,cancelled,cancelled")
    assert engine_db.scalar("SELECT state::text FROM qel.jobs WHERE id = %s", (running,)) == "running"
    assert s.post("/api/queues/q/drain").text == '{"drained":0}'
    assert s.post("/api/queues/nothing-here/drain").text == '{"drained":0}'
    # Resuming a queue that never paused succeeds and creates no row.
    assert s.post("/api/queues/never/resume").text == '{"ok":true}'
    assert engine_db.scalar("SELECT count(*) FROM qel.queue_meta WHERE queue = 'never'") == 0


@pytest.mark.parametrize("kw, status, text, stored", [
    ({"json": {}}, 200, '{"ok":true}', "true:-"),
    ({"json": {"paused_by": None, "other": 1}}, 200, '{"ok":true}', "true:-"),
    ({"json": ["alice"]}, 200, '{"ok":true}', "true:alice"),
    ({}, 415, "Expected request with `Content-Type: application/json`", None),
    ({"data": "{}", "headers": {"content-type": "text/plain"}}, 415, "Expected request", None),
    ({"data": "{", "headers": {"content-type": "application/json"}}, 400, "Failed to parse the request body as JSON",
     None),
    ({"json": []}, 422, "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
                        "PausePayload with 1 element", None),
    ({"json": 5}, 422, "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected "
                       "struct PausePayload", None),
    ({"json": {"paused_by": 1}}, 422, "Failed to deserialize the JSON body into the target type: paused_by: invalid "
                                      "type: integer `1`, expected a string", None),
    ({"data": '{"paused_by": "a", "paused_by": "b"}', "headers": {"content-type": "application/json"}}, 422,
     "Failed to deserialize the JSON body into the target type: duplicate field `paused_by`", None),
])
def test_pause_bodies(start_server, migrated_db, kw, status, text, stored):
    s = serve(start_server, migrated_db)
    r = s.post("/api/queues/q/pause", **kw)
    assert r.status_code == status and r.text.startswith(text), r.text
    assert paused(migrated_db, "q") == stored
    if status != 200:
        # Refused the same way on a read-only server, before its 503.
        r = serve(start_server, migrated_db, "--read-only").post("/api/queues/q/pause", **kw)
        assert r.status_code == status and r.text.startswith(text), r.text


def test_read_only_changes_nothing(start_server, migrated_db):
    enter_engine(migrated_db, "canonical")
    insert_jobs(migrated_db, 2, queue="q")
    s = serve(start_server, migrated_db, "--read-only")
    for action, body in [("pause", {}), ("resume", None), ("drain", None)]:
        r = s.post(f"/api/queues/q/{action}", json=body)
        assert (r.status_code, r.json()) == (503, READ_ONLY), action
    assert migrated_db.scalar("SELECT count(*) FROM qel.jobs WHERE state = 'available'") == 2
    assert paused(migrated_db, "q") is None
    refresh_admin_metadata(migrated_db)
    assert s.get("/api/queues/q").json()["available"] == 2


@pytest.mark.parametrize("engine", ENGINES)
def test_what_invalidates_the_dashboard_caches(start_server, migrated_db, engine):
    enter_engine(migrated_db, engine)
    s = serve(start_server, migrated_db, "--cache-ttl", "3600")
    cases = [
        ("POST", "/api/queues/q/pause", {}, True),
        ("POST", "/api/queues/q/resume", None, True),
        ("POST", "/api/queues/q/drain", None, True),
        ("POST", "/api/queues/q/pause", {"paused_by": 1}, False),
        ("GET", "/api/queues/q", None, False),
        ("GET", "/api/kinds", None, False),
        ("GET", "/api/stats/timeseries", None, False),
        ("GET", "/api/queues/runtime", None, False),
    ]
    for method, path, body, invalidates in cases:
        assert caches_invalidated(s, migrated_db, lambda: s.request(method, path, json=body)) == invalidates, path


def test_uncached_reads_follow_the_database_on_every_request(start_server, engine_db):
    # After a session has run them once, the light reads are made on the
    # connection's own event loop; every answer must still be today's, in
    # either engine and whichever way a read is made.
    s = serve(start_server, engine_db, "--cache-ttl", "0")
    for n in range(1, 5):
        insert_job(engine_db, queue="q")
        runtime(engine_db)
        if engine_db.engine == "canonical":
            refresh_admin_metadata(engine_db)
        assert s.get("/api/stats").json()["available"] == n
        assert s.get("/api/runtime").json()["total_instances"] == n
        assert s.get("/api/queues/runtime").json() == []

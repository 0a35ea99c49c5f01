"""The job routes of `qel serve`: the list with its filters and paging, one
job, and retry and cancel of one job or of a list of ids, in both engines."""
import pytest

from admin_rows import (ENGINES, READ_ONLY, caches_invalidated, cancel_notices, claim, dead, describe, ended_job,  # noqa: F401
                        engine_db, enter_engine, fixture, insert_job, insert_jobs)
from conftest import serve

JOBS = fixture("jobs")


def ids(response):
    assert response.status_code == 200, response.text
    return [job["id"] for job in response.json()]


def seed(db):
    """The fixture's descriptors and jobs; returns the jobs' ids in fixture order."""
    for name, fields in JOBS["queue_descriptors"].items():
        describe(db, "queue", name, fields)
    for name, fields in JOBS["kind_descriptors"].items():
        describe(db, "kind", name, fields)
    return [insert_job(db, j["kind"], j["queue"], j["priority"], j["tags"], j["metadata"]) for j in JOBS["jobs"]]


def state_of(db, job_id):
    return db.scalar("SELECT state::text FROM qel.jobs WHERE id = %s", (job_id,))


def test_list_and_one_job_as_views(start_server, engine_db):
    s = serve(start_server, engine_db)
    assert (s.get("/api/jobs").status_code, s.get("/api/jobs").text) == (200, "[]")
    seeded = seed(engine_db)
    r = s.get("/api/jobs")
    assert r.headers["content-type"] == "application/json"
    views = r.json()
    assert [v["id"] for v in views] == seeded[::-1]
    for view, job in zip(views[::-1], JOBS["jobs"]):
        assert list(view) == JOBS["view_members"]
        assert (view["kind"], view["queue"], view["priority"], view["tags"], view["metadata"],
                view["original_priority"]) == (job["kind"], job["queue"], job["priority"], job["tags"],
                                               job["metadata"], job["original_priority"])
        # Descriptors by exact name: "Mail" is not "mail".
        assert view["queue_descriptor"] == JOBS["queue_descriptors"].get(job["queue"])
        assert view["kind_descriptor"] == JOBS["kind_descriptors"].get(job["kind"])
        if view["queue_descriptor"]:
            assert list(view["queue_descriptor"]) == list(JOBS["queue_descriptors"]["mail"])
    # One job reads as the list shows it, with no dead-letter member.
    for view in views:
        one = s.get(f"/api/jobs/{view['id']}")
        assert (one.status_code, one.json()) == (200, view)

    first, second, upper, report = seeded
    cases = [("tag=billing", [report, first]), ("queue=Mail", [upper]), ("kind=report", [report]),
             ("state=available", seeded[::-1]), ("state=failed", []), ("queue=", []), ("kind=", []),
             (f"before_id={report}&limit=2", [upper, second]), (f"before_id={first}", []),
             ("limit=1&other=x", [report]), ("queue=mail&kind=send_email&tag=billing", [first])]
    for query, expected in cases:
        assert ids(s.get(f"/api/jobs?{query}")) == expected, query
    # A limit of 0 or below: no rows in the canonical engine; queue storage
    # raises it to 1.
    for query in ["limit=0", "limit=-5"]:
        assert ids(s.get(f"/api/jobs?{query}")) == ([] if engine_db.engine == "canonical" else [report]), query


def test_search_by_arguments_error_and_time(start_server, engine_db):
    s = serve(start_server, engine_db)
    with engine_db.connect() as conn:
        by_user = [conn.execute("INSERT INTO qel.jobs (kind, queue, args) VALUES ('k', 'q', %s::jsonb) RETURNING id",
                                (f'{{"user_id": {n}, "name": "{n}"}}',)).fetchone()[0] for n in range(4)]
    cases = [({"args": '{"user_id": 2}'}, [by_user[2]]), ({"args": '{"user_id": "2"}'}, []),
             ({"args": '{"name": "2"}'}, [by_user[2]]), ({"args": "{}"}, by_user[::-1]),
             ({"args": '{"user_id": 1}', "state": "failed"}, []), ({"error": "x"}, []),
             ({"since": "2000-01-01T00:00:00Z", "limit": "2"}, by_user[:1:-1]),
             ({"until": "2000-01-01T00:00:00Z"}, [])]
    for query, expected in cases:
        r = s.get("/api/jobs", params=query)
        # Every job below the cursor was examined: nothing to continue from.
        assert (ids(r), r.headers.get("qel-search-resume-before-id")) == (expected, None), query


def test_list_limits(start_server, engine_db):
    insert_jobs(engine_db, 1005)
    s = serve(start_server, engine_db)
    assert len(ids(s.get("/api/jobs"))) == 100
    assert len(ids(s.get("/api/jobs?limit=5000"))) == 1000
    assert len(ids(s.get("/api/jobs?limit=1000"))) == 1000


def test_dead_letter_facts_only_on_the_single_read(start_server, migrated_db):
    enter_engine(migrated_db, "queue_storage")
    dead(migrated_db, 77, "2024-05-01T12:00:00Z", reason="poison")
    s = serve(start_server, migrated_db)
    one = s.get("/api/jobs/77").json()
    assert list(one) == JOBS["view_members"] + ["dlq"]
    assert (list(one["dlq"]), one["dlq"]) == (JOBS["dlq_members"], {"reason": "poison", "dlq_at": "2024-05-01T12:00:00Z",
                                                                    "original_run_lease": 1})
    assert one["state"] == "failed"
    listed = [v for v in s.get("/api/jobs").json() if v["id"] == 77]
    assert len(listed) == 1 and "dlq" not in listed[0]


def test_read_only_changes_nothing(start_server, migrated_db):
    enter_engine(migrated_db, "canonical")
    job_id = insert_job(migrated_db)
    s = serve(start_server, migrated_db, "--read-only")
    for path, body in [(f"/api/jobs/{job_id}/cancel", None), (f"/api/jobs/{job_id}/retry", None),
                       ("/api/jobs/bulk-cancel", {"ids": [job_id]}), ("/api/jobs/bulk-retry", {"ids": [job_id]})]:
        r = s.post(path, json=body)
        assert (r.status_code, r.json()) == (503, READ_ONLY), path
    assert state_of(migrated_db, job_id) == "available"
    assert s.get(f"/api/jobs/{job_id}").status_code == 200


def test_single_retry_and_cancel(start_server, engine_db):
    s = serve(start_server, engine_db, "--cache-ttl", "3600")
    insert_job(engine_db)
    running, run_lease = claim(engine_db, engine_db.engine)
    waiting = insert_job(engine_db)
    done = ended_job(engine_db, engine_db.engine, "completed")
    with cancel_notices(engine_db) as heard:
        for job_id in [waiting, running]:
            r = s.post(f"/api/jobs/{job_id}/cancel")
            assert r.status_code == 200, r.text
            view = r.json()
            assert (list(view), view["id"], view["state"]) == (JOBS["view_members"], job_id, "cancelled")
            assert view["finalized_at"] is not None and view["callback_id"] is None
    # Only the running job's worker is told.
    assert heard == [{"job_id": running, "run_lease": run_lease}]
    for job_id in [waiting, running, done, 999_999]:
        r = s.post(f"/api/jobs/{job_id}/cancel")
        assert (r.status_code, r.json()) == (404, {"error": f"job not found: {job_id}"})
    for job_id in [done, 999_999]:
        r = s.post(f"/api/jobs/{job_id}/retry")
        assert (r.status_code, r.json()) == (404, {"error": f"job not found: {job_id}"})
    r = s.post(f"/api/jobs/{running}/retry")
    assert r.status_code == 200, r.text
    assert (r.json()["state"], r.json()["attempt"]) == ("available", 0)
    assert state_of(engine_db, running) == "available"
    r = s.get("/api/jobs/999999")
    assert (r.status_code, r.json()) == (404, {"error": "job not found: 999999"})


def test_bulk_retry_and_cancel(start_server, engine_db):
    s = serve(start_server, engine_db)
    insert_job(engine_db)
    running, run_lease = claim(engine_db, engine_db.engine)
    waiting = insert_job(engine_db)
    failed = ended_job(engine_db, engine_db.engine, "failed")
    done = ended_job(engine_db, engine_db.engine, "completed")
    assert s.post("/api/jobs/bulk-retry", json={"ids": []}).text == "[]"
    r = s.post("/api/jobs/bulk-retry", json={"ids": [failed, running, done, waiting, 999_999], "other": 1})
    assert r.status_code == 200, r.text
    assert [(v["id"], v["state"], v["attempt"]) for v in r.json()] == [(failed, "available", 0)]
    assert list(r.json()[0]) == JOBS["view_members"]

    with cancel_notices(engine_db) as heard:
        r = s.post("/api/jobs/bulk-cancel", json={"ids": [running, done, waiting, 999_999, waiting]})
        assert r.status_code == 200, r.text
    assert sorted((v["id"], v["state"]) for v in r.json()) == sorted([(running, "cancelled"), (waiting, "cancelled")])
    # The running job's worker hears exactly one cancel, with its run lease.
    assert heard == [{"job_id": running, "run_lease": run_lease}]
    assert [state_of(engine_db, j) for j in [running, waiting, done]] == ["cancelled", "cancelled", "completed"]
    assert s.post("/api/jobs/bulk-cancel", json={"ids": [running, waiting]}).text == "[]"


@pytest.mark.parametrize("engine", ENGINES)
def test_what_invalidates_the_dashboard_caches(start_server, migrated_db, engine):
    enter_engine(migrated_db, engine)
    s = serve(start_server, migrated_db, "--cache-ttl", "3600")
    waiting, other = insert_job(migrated_db), insert_job(migrated_db)
    done = ended_job(migrated_db, engine, "completed")
    cases = [
        # Changes invalidate after they succeed ...
        ("POST", f"/api/jobs/{waiting}/cancel", None, True),
        ("POST", f"/api/jobs/{waiting}/retry", None, True),
        ("POST", "/api/jobs/bulk-cancel", {"ids": [waiting, other]}, True),
        ("POST", "/api/jobs/bulk-retry", {"ids": [waiting]}, True),
        # ... and nothing else does.
        ("POST", f"/api/jobs/{done}/cancel", None, False),
        ("POST", f"/api/jobs/{done}/retry", None, False),
        ("POST", "/api/jobs/bulk-cancel", {"ids": [done]}, False),
        ("POST", "/api/jobs/bulk-retry", {"ids": []}, False),
        ("GET", "/api/jobs", None, False),
        ("GET", f"/api/jobs/{waiting}", None, False),
    ]
    for method, path, body, invalidates in cases:
        assert caches_invalidated(s, migrated_db, lambda: s.request(method, path, json=body)) == invalidates, path


def test_a_committed_change_is_answered_as_done_when_its_view_cannot_be_built(start_server, migrated_db):
    enter_engine(migrated_db, "canonical")
    single, first, second = insert_job(migrated_db), insert_job(migrated_db), insert_job(migrated_db)
    s = serve(start_server, migrated_db)
    # The descriptors can no longer be read, but the jobs can still change.
    with migrated_db.connect() as conn:
        conn.execute("ALTER TABLE qel.job_kind_descriptors RENAME TO job_kind_descriptors_gone")
    r = s.post(f"/api/jobs/{single}/cancel")
    assert r.status_code == 200, r.text
    assert (r.json()["state"], r.json()["queue_descriptor"], r.json()["kind_descriptor"]) == ("cancelled", None, None)
    r = s.post("/api/jobs/bulk-cancel", json={"ids": [first, second]})
    assert sorted(v["id"] for v in r.json()) == [first, second]
    assert [state_of(migrated_db, j) for j in [single, first, second]] == ["cancelled"] * 3
    assert "job views after a committed change" in s.output()
    # A read has nothing committed to report: its failure is a failure.
    assert s.get("/api/jobs").status_code == 500


def test_a_mixed_transition_shows_and_acts_on_the_jobs_of_both_engines(start_server, migrated_db):
    """Jobs enqueued before enter-mixed stay in the canonical tables while qel.jobs shows the
    substrate: the routes list, find and act on both."""
    old, older = insert_job(migrated_db, queue="old"), insert_job(migrated_db, queue="old")
    with migrated_db.connect() as conn:
        conn.execute("SELECT qel.storage_prepare('queue_storage', '{\"schema\": \"qel\"}')")
        conn.execute(
            "INSERT INTO qel.runtime_instances (instance_id, pid, version, started_at, last_seen_at, "
            "snapshot_interval_ms, healthy, postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, "
            "leader, storage_capability, transition_role) VALUES (gen_random_uuid(), 1, 'w', now(), now(), 1000, "
            "TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, 'queue_storage', 'queue_storage_target')")
    with migrated_db.connect() as conn:
        assert conn.execute("SELECT state FROM qel.storage_enter_mixed_transition()").fetchone()[0] == \
            "mixed_transition"
    new = insert_job(migrated_db, queue="new")
    s = serve(start_server, migrated_db)
    assert ids(s.get("/api/jobs")) == [new, older, old]
    assert ids(s.get(f"/api/jobs?limit=1&before_id={new}")) == [older]
    assert ids(s.get("/api/jobs?queue=old")) == [older, old]
    for job_id in [old, new]:
        r = s.get(f"/api/jobs/{job_id}")
        assert (r.status_code, r.json()["id"], r.json()["state"]) == (200, job_id, "available"), r.text

    r = s.post("/api/jobs/bulk-cancel", json={"ids": [new, 999_999, old, new]})
    assert [(v["id"], v["state"]) for v in r.json()] == [(new, "cancelled"), (old, "cancelled")], r.text
    r = s.post(f"/api/jobs/{old}/retry")
    assert (r.status_code, r.json()["state"]) == (200, "available"), r.text
    assert s.post(f"/api/jobs/{older}/cancel").json()["state"] == "cancelled"
    r = s.post("/api/jobs/bulk-retry", json={"ids": [older, new]})
    assert [(v["id"], v["state"]) for v in r.json()] == [(older, "available"), (new, "available")], r.text
    # Each job stayed in its own engine: qel.jobs shows the substrate alone.
    assert migrated_db.scalar("SELECT count(*) FROM qel.jobs_hot WHERE id IN (%s, %s)", (old, older)) == 2
    assert state_of(migrated_db, new) == "available"
    assert migrated_db.scalar("SELECT count(*) FROM qel.jobs WHERE id = %s", (old,)) == 0
    r = s.post("/api/jobs/999999/retry")
    assert (r.status_code, r.json()) == (404, {"error": "job not found: 999999"})

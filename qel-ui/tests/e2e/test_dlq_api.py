"""The dead-letter routes of `qel serve`: depth, list, one row, retry, purge
and the bulk actions, in queue storage, and the read-only refusals. The
refusals of the request readers and of a canonical database are tested as
plain handler calls (qel-ui/tests/admin_handlers_test.cpp)."""
import datetime
import importlib.util

from conftest import SOURCE_DIR, serve

# The dead-letter rows of the command's own tests, made as workers make them.
_spec = importlib.util.spec_from_file_location("cli_dlq", SOURCE_DIR / "qel-cli/tests/e2e/test_dlq.py")
cli_dlq = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(cli_dlq)
qs_db = cli_dlq.qs_db
failed_jobs = cli_dlq.failed_jobs
dead = cli_dlq.dead

READ_ONLY = {"error": "qel serve is connected to a read-only database; admin actions are disabled"}
DLQ_MEMBERS = ["id", "kind", "queue", "args", "state", "priority", "attempt", "run_lease", "max_attempts", "run_at",
               "heartbeat_at", "deadline_at", "attempted_at", "finalized_at", "created_at", "errors", "metadata",
               "tags", "unique_key", "unique_states", "callback_id", "callback_timeout_at", "callback_filter",
               "callback_on_complete", "callback_on_fail", "callback_transform", "progress", "dlq_reason", "dlq_at",
               "original_run_lease"]


def ids(response):
    assert response.status_code == 200, response.text
    return [r["id"] for r in response.json()]


def test_depth_list_and_one_row(start_server, qs_db):
    s = serve(start_server, qs_db)
    r = s.get("/api/dlq/depth")
    assert (r.status_code, r.text, r.headers["content-type"]) == (200, '{"total":0,"by_queue":[]}', "application/json")
    assert s.get("/api/dlq").text == "[]"
    for job_id, queue in [(1, "zeta"), (2, "alpha"), (3, "mail"), (4, "mail")]:
        dead(qs_db, job_id, f"2024-05-01T12:00:0{job_id}Z", queue=queue)
    dead(qs_db, 5, "2024-05-01T12:00:04Z", kind="other")
    assert s.get("/api/dlq/depth").text == (
        '{"total":5,"by_queue":[{"queue":"mail","count":3},{"queue":"alpha","count":1},{"queue":"zeta","count":1}]}')

    rows = s.get("/api/dlq").json()
    assert [r["id"] for r in rows] == [5, 4, 3, 2, 1]
    assert list(rows[0]) == DLQ_MEMBERS
    assert (rows[0]["dlq_reason"], rows[0]["dlq_at"], rows[0]["original_run_lease"]) == (
        "manual", "2024-05-01T12:00:04Z", 1)
    # Pages continue below the last row shown, ties on dlq_at by job id.
    assert ids(s.get("/api/dlq?limit=2")) == [5, 4]
    assert ids(s.get("/api/dlq", params={"limit": 2, "before_id": 4, "before_dlq_at": "2024-05-01T12:00:04Z"})) == [3, 2]
    assert ids(s.get("/api/dlq?before_id=3")) == [2, 1]
    assert ids(s.get("/api/dlq", params={"before_dlq_at": "2024-05-01 14:00:03+02:00"})) == [2, 1]
    assert ids(s.get("/api/dlq?before_dlq_at=2024-05-01t12:00:03z")) == [2, 1]
    assert ids(s.get("/api/dlq?kind=other&foo=1")) == [5]
    assert ids(s.get("/api/dlq?kind=")) == []
    assert ids(s.get("/api/dlq?queue=mail&limit=0")) == []

    one = s.get("/api/dlq/3")
    assert one.status_code == 200 and one.json() == rows[2]
    assert (s.get("/api/dlq/99").status_code, s.get("/api/dlq/99").text) == (200, "null")


def test_list_limits_stay_within_a_thousand_rows(start_server, qs_db):
    with qs_db.connect() as conn:
        conn.execute("INSERT INTO qel.dlq_entries (job_id, kind, queue, priority, dlq_reason, original_run_lease) "
                     "SELECT i, 'k', 'q', 2, 'manual', 1 FROM generate_series(1, 1001) AS i")
    s = serve(start_server, qs_db)
    assert len(s.get("/api/dlq").json()) == 100
    assert len(s.get("/api/dlq?limit=5000").json()) == 1000
    # A negative limit selects nothing rather than failing in the database.
    assert (s.get("/api/dlq?limit=-1").status_code, s.get("/api/dlq?limit=-1").text) == (200, "[]")


def test_move_retry_and_purge(start_server, qs_db):
    s = serve(start_server, qs_db, "--cache-ttl", "3600")
    failed_jobs(qs_db, [11, 12, 13])
    failed_jobs(qs_db, [21, 22], kind="resize", queue="images")
    stats = s.get("/api/stats").json()

    r = s.post("/api/dlq/bulk-move", json={"queue": "mail", "tag": "ignored"})
    assert (r.status_code, r.text) == (200, '{"count":3}')
    assert s.post("/api/dlq/bulk-move", json={"all": True, "reason": "poison"}).json() == {"count": 2}
    assert s.post("/api/dlq/bulk-move", json={"kind": "resize"}).json() == {"count": 0}
    with qs_db.connect() as conn:
        reasons = conn.execute("SELECT job_id, dlq_reason FROM qel.dlq_entries ORDER BY job_id").fetchall()
    assert reasons == [(11, "ui_bulk_move"), (12, "ui_bulk_move"), (13, "ui_bulk_move"), (21, "poison"),
                       (22, "poison")]

    # One row back, as it was.
    r = s.post("/api/dlq/12/retry")
    assert r.status_code == 200, r.text
    job = r.json()
    assert (job["id"], job["state"], job["queue"], job["priority"], job["attempt"]) == (12, "available", "mail", 2, 0)
    assert "dlq_reason" not in job
    assert s.post("/api/dlq/12/retry").text == "null"
    # With overrides: another queue and priority, due in an hour.
    later = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)).isoformat()
    r = s.post("/api/dlq/11/retry", json={"queue": "elsewhere", "priority": 4, "run_at": later})
    job = r.json()
    assert (job["state"], job["queue"], job["priority"]) == ("scheduled", "elsewhere", 4)
    # Overrides outside what an enqueue accepts change nothing.
    for body in [{"priority": 9}, {"queue": "q" * 201}]:
        r = s.post("/api/dlq/13/retry", json=body)
        assert r.status_code == 400 and r.json()["error"].startswith("validation error: "), r.text
    assert qs_db.scalar("SELECT count(*) FROM qel.dlq_entries WHERE job_id = 13") == 1

    assert s.post("/api/dlq/bulk-retry", json={"kind": "nothing"}).json() == {"count": 0}
    assert s.post("/api/dlq/bulk-retry", json={"queue": "images"}).json() == {"count": 2}
    assert qs_db.scalar("SELECT count(*) FROM qel.jobs WHERE id IN (21, 22) AND state = 'available'") == 2
    assert s.post("/api/dlq/bulk-purge", json={"tag": "none"}).json() == {"count": 0}
    assert s.request("DELETE", "/api/dlq/13").text == '{"count":1}'
    assert s.request("DELETE", "/api/dlq/13").text == '{"count":0}'
    assert s.get("/api/dlq/depth").json() == {"total": 0, "by_queue": []}
    # None of the actions touched the cached dashboard reads.
    assert s.get("/api/stats").json() == stats


def test_read_only_refuses_every_action_and_serves_the_reads(start_server, qs_db):
    failed_jobs(qs_db, [1])
    dead(qs_db, 7, "2024-05-01T12:00:00Z")
    s = serve(start_server, qs_db, "--read-only")
    for method, path, body in [("DELETE", "/api/dlq/7", None), ("DELETE", "/api/dlq/8", None),
                               ("POST", "/api/dlq/7/retry", None), ("POST", "/api/dlq/bulk-retry", {"all": True}),
                               ("POST", "/api/dlq/bulk-purge", {"all": True}),
                               ("POST", "/api/dlq/bulk-move", {"all": True})]:
        r = s.request(method, path, json=body)
        assert (r.status_code, r.json()) == (503, READ_ONLY), path
    assert s.request("DELETE", "/api/dlq/x").status_code == 400
    assert s.get("/api/dlq/depth").json() == {"total": 1, "by_queue": [{"queue": "mail", "count": 1}]}
    assert qs_db.scalar("SELECT count(*) FROM qel.dlq_entries") == 1
    assert qs_db.scalar("SELECT count(*) FROM qel.done_entries WHERE job_id = 1") == 1

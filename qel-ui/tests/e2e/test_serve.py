"""`qel serve`: the admin API's routing, statistics and capabilities, the
front end, read-only mode and the limits every request is held to."""
import socket
import uuid

import pytest

from callback_jobs import ENGINES, prepare, sign, waiting_job
from conftest import KEY_HEX, run_qel, serve

STATES = ["scheduled", "available", "running", "completed", "retryable", "failed", "cancelled", "waiting_external"]
READ_ONLY = {"error": "qel serve is connected to a read-only database; admin actions are disabled"}


def insert(db, queue, n, kind="k"):
    with db.connect() as conn:
        conn.execute("INSERT INTO qel.jobs (kind, queue) SELECT %s, %s FROM generate_series(1, %s)", (kind, queue, n))


def refresh_admin_caches(db):
    """What worker maintenance does: bring the canonical counts and catalogues up to date."""
    with db.connect() as conn:
        conn.execute("SELECT qel.refresh_admin_metadata()")


def no_grants(response):
    return not [h for h in response.headers if h.lower().startswith("access-control-")]


def test_capabilities_routes_and_front_end(start_server, migrated_db):
    s = serve(start_server, migrated_db, "--cache-ttl", "12")
    assert " INFO qel: QEL UI listening on http://127.0.0.1:" in s.output()
    r = s.get("/api/capabilities")
    assert (r.status_code, r.text, r.headers["content-type"]) == (
        200, '{"read_only":false,"poll_interval_ms":12000}', "application/json")
    assert no_grants(r)
    head = s.request("HEAD", "/api/capabilities")
    assert (head.status_code, head.text, head.headers["content-length"]) == (200, "", str(len(r.text)))
    r = s.request("DELETE", "/api/jobs/5")
    assert (r.status_code, r.headers["allow"]) == (405, "GET,HEAD")
    assert s.get("/api/jobs/bulk-retry").status_code == 405
    for path in ["/", "/jobs/42", "/api/nonexistent", "/api/jobs/", "/dlq?x=1"]:
        page = s.get(path)
        assert (page.status_code, page.headers["content-type"]) == (200, "text/html; charset=utf-8"), path
        assert page.text.startswith("<!DOCTYPE html>") or "<html" in page.text
    assert s.post("/jobs").status_code == 200
    options = s.request("OPTIONS", "/api/jobs/5/cancel", headers={"Origin": "http://evil.example",
                                                                  "Access-Control-Request-Method": "POST"})
    assert (options.status_code, options.text) == (200, "") and no_grants(options)


def test_request_readers_refuse_with_their_texts(start_server, migrated_db):
    s = serve(start_server, migrated_db)
    r = s.get("/api/jobs?state=done")
    assert r.status_code == 400 and r.text.startswith("Failed to deserialize query string: state: unknown variant")
    assert s.get("/api/jobs?limit=1&limit=2").text == "Failed to deserialize query string: duplicate field `limit`"
    r = s.get("/api/jobs/abc")
    assert (r.status_code, r.text) == (400, "Invalid URL: Cannot parse `abc` to a `i64`")
    r = s.post("/api/jobs/bulk-retry", json={})
    assert r.status_code == 422 and "missing field `ids`" in r.text
    r = s.post("/api/dlq/bulk-purge", json={"all": None})
    assert r.status_code == 422 and "all: invalid type: null" in r.text


@pytest.mark.parametrize("engine", ENGINES)
def test_stats_are_cached_until_a_callback_changes_a_job(start_server, migrated_db, engine):
    prepare(migrated_db, engine)
    s = serve(start_server, migrated_db, "--cache-ttl", "3600", "--callback-hmac-secret", KEY_HEX)
    first = s.get("/api/stats")
    assert first.status_code == 200 and sorted(first.json()) == sorted(STATES)
    assert set(first.json().values()) == {0}
    _, cb = waiting_job(migrated_db, engine)
    insert(migrated_db, "other", 2)
    # Within the time-to-live nothing is read again.
    assert s.get("/api/stats").json() == first.json()
    # A heartbeat invalidates nothing; a completion invalidates.
    assert s.post(f"/api/callbacks/{cb}/heartbeat", headers={"X-Qel-Signature": sign(cb)}, json={}).status_code == 200
    assert s.get("/api/stats").json() == first.json()
    assert s.post(f"/api/callbacks/{cb}/complete", headers={"X-Qel-Signature": sign(cb)}, json={}).status_code == 200
    refresh_admin_caches(migrated_db)
    counts = s.get("/api/stats").json()
    assert (counts["completed"], counts["available"], counts["waiting_external"]) == (1, 2, 0)


@pytest.mark.parametrize("engine", ENGINES)
def test_kind_and_queue_names(start_server, migrated_db, engine):
    prepare(migrated_db, engine)
    s = serve(start_server, migrated_db)
    assert (s.get("/api/stats/kinds").text, s.get("/api/stats/queues").text) == ("[]", "[]")
    insert(migrated_db, "b", 2, kind="send")
    insert(migrated_db, "a", 1, kind="bill")
    refresh_admin_caches(migrated_db)
    assert s.get("/api/stats/kinds").json() == ["bill", "send"]
    assert s.get("/api/stats/queues").json() == ["a", "b"]
    counts = serve(start_server, migrated_db).get("/api/stats").json()
    assert counts["available"] == 3


def test_forced_read_only(start_server, migrated_db):
    s = serve(start_server, migrated_db, "--read-only")
    assert "QEL UI listening on http://127.0.0.1:" in s.output() and "(forced read-only)" in s.output()
    assert s.get("/api/capabilities").json() == {"read_only": True, "poll_interval_ms": 5000}
    assert s.get("/api/stats").status_code == 200
    cb = str(uuid.uuid4())
    assert (s.post("/api/jobs/5/cancel").json()) == READ_ONLY
    assert s.post(f"/api/callbacks/{cb}/complete", json={}).json() == READ_ONLY
    # Body refusals come first.
    r = s.post("/api/batch-ops", json={"op_kind": "set_priority"}, headers={"Content-Type": "text/plain"})
    assert r.status_code == 415
    assert s.post(f"/api/callbacks/{cb}/fail", json={}).status_code == 422
    # In read-only mode a body that does not fit is still refused first.
    r = s.post("/api/batch-ops", json={"op_kind": "set_priority"})
    assert r.status_code == 422 and "missing field `filter`" in r.text
    complete = {"op_kind": "set_priority", "filter": {}, "spec": {"priority": 1}}
    assert s.post("/api/batch-ops", json=complete).json() == READ_ONLY


def test_a_read_only_database_makes_a_read_only_server(start_server, migrated_db):
    with migrated_db.connect() as conn:
        conn.execute(f"ALTER DATABASE {migrated_db.name} SET default_transaction_read_only = on")
    s = serve(start_server, migrated_db)
    assert "(forced read-only)" not in s.output()
    assert s.get("/api/capabilities").json()["read_only"] is True
    assert s.request("DELETE", "/api/dlq/1").json() == READ_ONLY


def test_cross_origin_state_changes_are_refused(start_server, migrated_db):
    prepare(migrated_db, "canonical")
    s = serve(start_server, migrated_db, "--callback-hmac-secret", KEY_HEX)
    host = f"127.0.0.1:{s.port}"
    r = s.post("/api/jobs/5/cancel", headers={"Origin": "http://evil.example"})
    assert (r.status_code, r.json()) == (403, {"error": "cross-origin request refused"}) and no_grants(r)
    assert s.post("/api/jobs/5/cancel", headers={"Origin": "null"}).status_code == 403
    assert s.post("/api/jobs/5/cancel", headers={"Origin": f"http://{host}"}).status_code == 404
    assert s.post("/api/jobs/5/cancel").status_code == 404
    assert s.get("/api/stats", headers={"Origin": "http://evil.example"}).status_code == 200
    # Signed callbacks are machine endpoints and exempt.
    _, cb = waiting_job(migrated_db, "canonical")
    r = s.post(f"/api/callbacks/{cb}/complete", headers={"Origin": "http://evil.example",
                                                         "X-Qel-Signature": sign(cb)}, json={})
    assert r.status_code == 200


def raw_exchange(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        out = b""
        while chunk := sock.recv(65536):
            out += chunk
        return out


def test_request_size_limits(start_server, migrated_db):
    s = serve(start_server, migrated_db, "--read-only")
    limit = 2_097_152
    over = s.post("/api/jobs/bulk-retry", data=b"x" * (limit + 1), headers={"Content-Type": "application/json"})
    assert (over.status_code, over.text) == (413, "Failed to buffer the request body: length limit exceeded")
    assert over.headers["content-type"] == "text/plain; charset=utf-8"
    # Every route is bounded, including those that read no body.
    assert s.post("/api/jobs/5/cancel", data=b"x" * (limit + 1)).status_code == 413
    # At the limit the body is read (and here refused as JSON, before the read-only refusal).
    at = s.post("/api/jobs/bulk-retry", data=b" " * limit, headers={"Content-Type": "application/json"})
    assert at.status_code == 400
    # A chunked body over the limit is cut off as well.
    chunks = (b"x" * 65536 for _ in range(40))
    assert s.post("/api/jobs/bulk-retry", data=chunks, headers={"Content-Type": "application/json"}).status_code == 413
    # Header blocks up to 64 KiB pass; beyond, 431.
    assert s.get("/api/capabilities", headers={"Cookie": "a=" + "b" * 60_000}).status_code == 200
    big = raw_exchange(s.port, b"GET /api/capabilities HTTP/1.1\r\nHost: x\r\nCookie: " + b"c" * 70_000 + b"\r\n\r\n")
    assert big.startswith(b"HTTP/1.1 431 ")
    # The server is still up.
    assert s.get("/api/capabilities").status_code == 200


def test_a_cache_ttl_beyond_a_thousand_years_is_refused(migrated_db):
    r = run_qel("--database-url", migrated_db.url, "serve", "--cache-ttl", "31536000001")
    assert (r.returncode, r.stderr) == (1, 'Error: "--cache-ttl must be at most 31536000000 seconds (1000 years)"\n')


def test_an_unreachable_database_stops_serve_unless_forced_read_only(start_server):
    url = "postgresql://postgres@/none?host=/nonexistent"
    r = run_qel("--database-url", url, "serve")
    assert r.returncode == 1 and r.stderr.startswith("Error: ")


SERVE_ENV = [
    ("--pool-max", "QEL_POOL_MAX"), ("--pool-acquire-timeout", "QEL_POOL_ACQUIRE_TIMEOUT"),
    ("--statement-timeout", "QEL_STATEMENT_TIMEOUT"), ("--lock-timeout", "QEL_LOCK_TIMEOUT"),
    ("--allowed-host", "QEL_ALLOWED_HOSTS"), ("--max-connections", "QEL_MAX_CONNECTIONS"),
    ("--callback-hmac-secret", "QEL_CALLBACK_HMAC_SECRET"),
]


@pytest.mark.parametrize("command, option, variable", [
    *[(["serve"], option, variable) for option, variable in SERVE_ENV],
    (["serve"], "--bulk-statement-timeout", "QEL_BULK_STATEMENT_TIMEOUT"),
    (["serve"], "--cache-ttl", "QEL_CACHE_TTL"),
    (["serve"], "--read-only", "QEL_READ_ONLY"),
    *[(["callbacks", "serve"], option, variable) for option, variable in SERVE_ENV],
    (["callbacks", "serve"], "--path-prefix", "QEL_CALLBACK_PATH_PREFIX"),
    (["callbacks", "serve"], "--allow-unsigned", "QEL_CALLBACK_ALLOW_UNSIGNED"),
])
def test_help_names_each_option_with_its_environment_variable(command, option, variable):
    # The key set in the environment must not show in the help.
    r = run_qel(*command, "--help", env={"QEL_CALLBACK_HMAC_SECRET": KEY_HEX})
    assert r.returncode == 0
    entry = r.stdout[r.stdout.index(f"  {option} "):]
    entry = entry[:entry.find("\n  --", 1)]
    assert f"[env: {variable}]" in entry, entry
    assert KEY_HEX not in r.stdout and KEY_HEX not in r.stderr


@pytest.mark.parametrize("args, message", [
    (["--statement-timeout", "soon"], "invalid value 'soon'"),
    (["--lock-timeout", "5x"], "unknown unit"),
    (["--bulk-statement-timeout", ""], "empty duration"),
    (["--max-connections", "-1"], "not a whole number in range"),
])
def test_bad_server_limits_are_usage_errors(migrated_db, args, message):
    r = run_qel("--database-url", migrated_db.url, "serve", *args)
    assert r.returncode == 2 and message in r.stderr, r.stderr


def test_a_timeout_beyond_what_postgresql_takes_is_refused(migrated_db):
    r = run_qel("--database-url", migrated_db.url, "serve", "--statement-timeout", "600h")
    assert r.returncode != 0 and "at most 24 days" in r.stderr, r.stderr

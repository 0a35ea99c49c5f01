"""Access control of `qel serve`: principals, sessions, tokens, roles, throttling and the audit trail."""
import json
import subprocess
import time

import pytest
import requests

from admin_rows import ended_job
from conftest import QEL_BIN, KEY_HEX, run_qel, serve

PASSWORD = "correct horse battery"
AUTH_REQUIRED = {"error": "authentication required"}
OPERATOR_REQUIRED = {"error": "this action needs the operator role"}
TOO_MANY = {"error": "too many failed logins; try again later"}
SESSION_ENV = {"QEL_SESSION_KEY": KEY_HEX}


def add_user(db, name, role, password=PASSWORD):
    r = subprocess.run([QEL_BIN, "--database-url", db.url, "auth", "add-user", name, "--role", role],
                       input=password + "\n", capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def add_token(db, name):
    r = run_qel("--database-url", db.url, "auth", "add-token", name, "--label", "script")
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()[-1]


def login(server, name, password=PASSWORD, **kw):
    return server.post("/api/auth/login", json={"name": name, "password": password}, **kw)


def session(server, name):
    s = requests.Session()
    r = s.post(server.url("/api/auth/login"), json={"name": name, "password": PASSWORD}, timeout=30)
    assert r.status_code == 200, r.text
    return s


def audit(db):
    with db.connect() as conn:
        return conn.execute("SELECT principal, action, outcome, client_address, attempts FROM qel_admin.audit_log "
                            "WHERE action NOT LIKE 'auth.add%%' ORDER BY id").fetchall()


@pytest.fixture
def accounts(migrated_db):
    add_user(migrated_db, "ann", "viewer")
    add_user(migrated_db, "olly", "operator")
    return migrated_db


ROUTES = [
    ("GET", "/api/stats", None, {"anonymous": 401, "ann": 200, "olly": 200}),
    ("GET", "/api/jobs", None, {"anonymous": 401, "ann": 200, "olly": 200}),
    ("GET", "/api/audit", None, {"anonymous": 401, "ann": 403, "olly": 200}),
    ("POST", "/api/jobs/999999/retry", None, {"anonymous": 401, "ann": 403, "olly": 404}),
    ("POST", "/api/queues/q/resume", None, {"anonymous": 401, "ann": 403, "olly": 200}),
    ("POST", "/api/jobs/bulk-retry", {"ids": []}, {"anonymous": 401, "ann": 403, "olly": 200}),
    ("GET", "/api/capabilities", None, {"anonymous": 200, "ann": 200, "olly": 200}),
    ("GET", "/api/auth/session", None, {"anonymous": 401, "ann": 200, "olly": 200}),
    ("GET", "/metrics", None, {"anonymous": 401, "ann": 200, "olly": 200}),
    ("GET", "/healthz", None, {"anonymous": 200, "ann": 200, "olly": 200}),
    ("GET", "/", None, {"anonymous": 200, "ann": 200, "olly": 200}),
]


def test_route_by_role_table(start_server, accounts):
    s = serve(start_server, accounts, env=SESSION_ENV)
    callers = {"anonymous": requests.Session(), "ann": session(s, "ann"), "olly": session(s, "olly")}
    for method, path, body, expected in ROUTES:
        for who, status in expected.items():
            r = callers[who].request(method, s.url(path), json=body, timeout=30)
            assert r.status_code == status, (method, path, who, r.text)
            if status == 401 and path.startswith("/api"):
                assert r.json() == AUTH_REQUIRED
            if status == 403:
                assert r.json() == OPERATOR_REQUIRED
    caps = {who: callers[who].get(s.url("/api/capabilities"), timeout=30).json() for who in callers}
    assert (caps["anonymous"]["principal"], caps["anonymous"]["role"]) == (None, None)
    assert (caps["ann"]["principal"], caps["ann"]["role"]) == ("ann", "viewer")
    assert callers["olly"].get(s.url("/api/auth/session"), timeout=30).json() == {"name": "olly", "role": "operator"}


def test_cookie_flags_and_forged_or_expired_cookies(start_server, accounts):
    s = serve(start_server, accounts, "--cookie-secure", env=SESSION_ENV)
    r = login(s, "ann")
    cookie = r.headers["set-cookie"]
    assert all(flag in cookie for flag in ("HttpOnly", "SameSite=Strict", "Secure", "Max-Age=43200", "Path=/"))
    value = cookie.split(";")[0].split("=", 1)[1]
    assert s.get("/api/stats", headers={"Cookie": f"qel_session={value}"}).status_code == 200
    version, pid, gen, expires, sig = value.split(".")
    forged = [
        ".".join([version, pid, gen, str(int(expires) + 3600), sig]),  # a longer life, same signature
        ".".join([version, pid, str(int(gen) + 1), expires, sig]),
        ".".join([version, pid, gen, expires, "0" * 64]),
        ".".join([version, pid, gen, "1", sig]),  # expired long ago
        "garbage",
    ]
    for bad in forged:
        r = s.get("/api/stats", headers={"Cookie": f"qel_session={bad}"})
        assert (r.status_code, r.json()) == (401, AUTH_REQUIRED), bad
    # a cookie signed under another key is refused too
    other = serve(start_server, accounts, env={"QEL_SESSION_KEY": "ff" * 32})
    assert other.get("/api/stats", headers={"Cookie": f"qel_session={value}"}).status_code == 401


def test_tokens_revocation_and_logout_everywhere(start_server, accounts):
    s = serve(start_server, accounts, env=SESSION_ENV)
    token = add_token(accounts, "ann")
    bearer = {"Authorization": f"Bearer {token}"}
    assert s.get("/api/stats", headers=bearer).status_code == 200
    assert accounts.scalar("SELECT last_used_at IS NOT NULL FROM qel_admin.tokens") is True
    assert s.get("/api/stats", headers={"Authorization": "Bearer qel_" + "0" * 64}).status_code == 401
    token_id = accounts.scalar("SELECT id FROM qel_admin.tokens")
    assert run_qel("--database-url", accounts.url, "auth", "revoke-token", str(token_id)).returncode == 0
    assert s.get("/api/stats", headers=bearer).status_code == 401

    first, second = session(s, "ann"), session(s, "ann")
    assert first.get(s.url("/api/stats")).status_code == 200
    assert run_qel("--database-url", accounts.url, "auth", "logout-everywhere", "ann").returncode == 0
    assert first.get(s.url("/api/stats")).status_code == 401
    assert second.get(s.url("/api/stats")).status_code == 401

    third = session(s, "ann")
    r = third.post(s.url("/api/auth/logout"))
    assert r.status_code == 200 and "Max-Age=0" in r.headers["set-cookie"]
    assert third.get(s.url("/api/auth/session")).status_code == 401


def test_failed_logins_are_throttled_per_name_and_address(start_server, accounts):
    s = serve(start_server, accounts, env=SESSION_ENV)
    for _ in range(10):
        r = login(s, "ann", "wrong password!")
        assert (r.status_code, r.json()) == (401, {"error": "wrong name or password"})
    r = login(s, "ann")  # the right password, but the name is throttled
    assert (r.status_code, r.json()) == (429, TOO_MANY)
    r = login(s, "olly")  # the address too: every failure came from here
    assert (r.status_code, r.json()) == (429, TOO_MANY)
    # one row per name, address and minute: two when the attempts straddle a minute
    rows = audit(accounts)
    assert {row[:4] for row in rows} == {("ann", "auth.login", "refused", "127.0.0.1")}
    assert len(rows) <= 2 and sum(row[4] for row in rows) == 10, rows

    # an unknown name costs the same and is throttled the same way
    s2 = serve(start_server, accounts, env=SESSION_ENV)
    for _ in range(3):
        assert login(s2, "nobody").status_code == 401


def test_throttling_behind_a_trusted_proxy_uses_the_forwarded_address(start_server, accounts):
    s = serve(start_server, accounts, "--trusted-proxy", "127.0.0.0/8", env=SESSION_ENV)
    for i in range(10):
        r = login(s, f"nobody{i}", headers={"X-Forwarded-For": "203.0.113.7"})
        assert r.status_code == 401
    assert login(s, "ann", headers={"X-Forwarded-For": "203.0.113.7"}).status_code == 429
    assert login(s, "ann", headers={"X-Forwarded-For": "198.51.100.1"}).status_code == 200
    # without the proxy trusted, the header is ignored: the peer is the client
    plain = serve(start_server, accounts, env=SESSION_ENV)
    for i in range(10):
        login(plain, f"nobody{i}", headers={"X-Forwarded-For": f"198.51.100.{i}"})
    assert login(plain, "ann", headers={"X-Forwarded-For": "192.0.2.1"}).status_code == 429


def test_non_loopback_bind_without_accounts_is_refused(migrated_db):
    r = run_qel("--database-url", migrated_db.url, "serve", "--host", "0.0.0.0", "--allowed-host", "*",
                "--port", "0", timeout=60)
    assert r.returncode == 1
    assert "without accounts" in r.stderr and "qel auth add-user NAME --role operator" in r.stderr
    assert "--insecure-no-auth" in r.stderr


def test_login_on_a_read_only_server(start_server, accounts):
    s = serve(start_server, accounts, "--read-only", env=SESSION_ENV)
    r = login(s, "olly")
    assert r.status_code == 200, r.text
    cookie = {"Cookie": r.headers["set-cookie"].split(";")[0]}
    assert s.get("/api/stats", headers=cookie).status_code == 200
    assert s.post("/api/jobs/1/retry", headers=cookie).status_code == 503
    r = s.post("/api/auth/logout", headers=cookie)
    assert r.status_code == 200 and "Max-Age=0" in r.headers["set-cookie"]
    assert audit(accounts) == []  # a read-only server only logs
    assert "action=auth.login" in s.output()


def test_audit_rows_commit_with_their_action(start_server, accounts):
    s = serve(start_server, accounts, env=SESSION_ENV)
    olly, ann = session(s, "olly"), session(s, "ann")
    job = ended_job(accounts, "canonical", "failed")
    assert olly.post(s.url(f"/api/jobs/{job}/retry")).status_code == 200
    # an action that fails rolls back and leaves no row
    assert olly.post(s.url("/api/jobs/999999/retry")).status_code == 404
    # a refusal is written in a transaction of its own
    assert ann.post(s.url(f"/api/jobs/{job}/retry")).status_code == 403
    rows = [(p, a, o) for p, a, o, _, _ in audit(accounts) if a != "auth.login"]
    assert rows == [("olly", "POST /api/jobs/{id}/retry", "ok"),
                    ("ann", "POST /api/jobs/{id}/retry", "refused")]
    with accounts.connect() as conn:
        target, rows_affected = conn.execute("SELECT target, rows_affected FROM qel_admin.audit_log "
                                             "WHERE outcome = 'ok' AND action LIKE 'POST%'").fetchone()
    assert (target, rows_affected) == ({"path": f"/api/jobs/{job}/retry", "params": [str(job)]}, 1)
    # a bulk action names its ids and counts the jobs it changed
    other = ended_job(accounts, "canonical", "failed")
    assert olly.post(s.url("/api/jobs/bulk-retry"), json={"ids": [other, 999999]}).status_code == 200
    with accounts.connect() as conn:
        target, rows_affected = conn.execute("SELECT target, rows_affected FROM qel_admin.audit_log "
                                             "WHERE action = 'POST /api/jobs/bulk-retry'").fetchone()
    assert (target["body"], rows_affected) == ({"ids": [other, 999999]}, 1)
    # an action of one statement, without a transaction of its own, has one row too
    assert olly.post(s.url("/api/queues/mail/resume")).status_code == 200
    with accounts.connect() as conn:
        assert conn.execute("SELECT count(*) FROM qel_admin.audit_log "
                            "WHERE action = 'POST /api/queues/{queue}/resume'").fetchone() == (1,)
    listed = olly.get(s.url("/api/audit?limit=3")).json()
    assert [e["outcome"] for e in listed["entries"]] == ["ok", "ok", "refused"]
    assert listed["next_before_id"] == listed["entries"][-1]["id"]
    cli = run_qel("--database-url", accounts.url, "audit", "list", "--json", "--principal", "ann")
    assert json.loads(cli.stdout.splitlines()[0])["outcome"] == "refused"
    # reading the trail is no action: an operator's reads leave no row, a viewer's refused one does
    assert ann.get(s.url("/api/audit")).status_code == 403
    assert [(p, a, o) for p, a, o, _, _ in audit(accounts) if a.startswith("GET ")] == [
        ("ann", "GET /api/audit", "refused")]


def wait_for_status(server, path, status, within=10, **kw):
    deadline = time.monotonic() + within
    while True:
        r = server.get(path, **kw)
        if r.status_code == status or time.monotonic() > deadline:
            return r
        time.sleep(0.2)


def test_the_accounts_answer_follows_the_table_without_reading_it_per_request(start_server, migrated_db):
    s = serve(start_server, migrated_db, env=SESSION_ENV)
    assert s.get("/api/stats").status_code == 200
    # the first principal guards a running server within a few seconds
    add_user(migrated_db, "olly", "operator")
    assert wait_for_status(s, "/api/stats", 401).status_code == 401
    olly = session(s, "olly")
    # a lock on the table does not age the answer: an anonymous caller is
    # still refused at once, a session still gets in once the lock goes
    with migrated_db.connect() as locker:
        locker.execute("BEGIN")
        locker.execute("LOCK TABLE qel_admin.principals IN ACCESS EXCLUSIVE MODE")
        time.sleep(4)
        started = time.monotonic()
        assert (s.get("/api/stats").status_code, s.get("/api/capabilities").status_code) == (401, 200)
        assert time.monotonic() - started < 2
        locker.execute("ROLLBACK")
    assert olly.get(s.url("/api/stats")).status_code == 200
    # the last principal removed: a loopback server is open again
    assert run_qel("--database-url", migrated_db.url, "auth", "remove", "olly").returncode == 0
    assert wait_for_status(s, "/api/stats", 200).status_code == 200

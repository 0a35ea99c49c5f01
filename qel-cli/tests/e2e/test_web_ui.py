"""The web UI served by `qel serve`, driven in Debian's Chromium.

The checks themselves live beside the front end (qel-ui/frontend/e2e); this
file gives them a seeded database and a running server, writable and
read-only, and checks that the served files are the build output byte for
byte. Screenshots go to browser-screenshots/ in the build folder.
"""
import json
import os
import pathlib
import shutil
import socket
import subprocess
import time

import psycopg
import pytest
import requests

from conftest import QEL_BIN, run_qel

SOURCE_DIR = pathlib.Path(os.environ.get("QEL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[3]))
FRONTEND_DIR = SOURCE_DIR / "qel-ui" / "frontend"
# QEL_BIN is <build>/qel-cli/qel; the front end's output lies in the same build folder.
BUILD_DIR = pathlib.Path(QEL_BIN).resolve().parents[1]
DIST_DIR = BUILD_DIR / "qel-ui" / "frontend" / "dist"
SHOTS_DIR = BUILD_DIR / "browser-screenshots"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def _missing():
    help_text = run_qel("serve", "--help")
    if help_text.returncode != 0 or "--port" not in help_text.stdout + help_text.stderr:
        return "this build has no serve command"
    if not (DIST_DIR / "index.html").is_file():
        return "built without the web front end (no Node.js)"
    if not (FRONTEND_DIR / "node_modules" / "playwright-core").is_dir():
        return "the front end's npm packages are not installed"
    if not os.access(CHROMIUM, os.X_OK):
        return "chromium is not installed (scripts/install-deps.sh installs it)"
    return None


MISSING = _missing()
pytestmark = pytest.mark.skipif(MISSING is not None, reason=str(MISSING))


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def seeded_db(migrated_db):
    with migrated_db.connect() as conn:
        conn.execute(
            "INSERT INTO qel.jobs (kind, queue, state, attempt, max_attempts, attempted_at, finalized_at, args, "
            "errors, tags) "
            "SELECT 'send_email', 'mail', 'failed'::qel.job_state, 3, 3, now() - interval '2 minutes', now(), "
            "jsonb_build_object('to', 'user' || g || '@example.com', 'user_id', g), "
            "ARRAY[jsonb_build_object('at', now() - interval '1 minute', 'attempt', 2, 'error', 'timeout'), "
            "jsonb_build_object('at', now(), 'attempt', 3, 'error', 'smtp refused ' || g)], ARRAY['billing'] "
            "FROM generate_series(1, 12) AS g")
        conn.execute("INSERT INTO qel.jobs (kind, queue) SELECT 'bill_customer', 'default' FROM generate_series(1, 30)")
        conn.execute("INSERT INTO qel.jobs (kind, queue, state, attempt, attempted_at) "
                     "SELECT 'send_email', 'mail', 'running'::qel.job_state, 1, now() FROM generate_series(1, 3)")
        conn.execute("INSERT INTO qel.jobs (kind, queue, state, run_at, priority, metadata) "
                     "SELECT 'build_report', 'reports', 'scheduled'::qel.job_state, now() + interval '1 hour', 4, "
                     "'{\"_qel_original_priority\": 2}' FROM generate_series(1, 2)")
        conn.execute("INSERT INTO qel.jobs (kind, queue, state, attempt, attempted_at, finalized_at) "
                     "SELECT 'bill_customer', 'default', 'completed'::qel.job_state, 1, now(), now() "
                     "FROM generate_series(1, 4)")
        conn.execute(
            "INSERT INTO qel.queue_descriptors (queue, display_name, description, owner, descriptor_hash) "
            "VALUES ('mail', 'Outgoing mail', 'Mail to customers, sent through the relay', 'team-comms', 'h1')")
        conn.execute(
            "INSERT INTO qel.job_kind_descriptors (kind, display_name, description, owner, descriptor_hash) "
            "VALUES ('send_email', 'Send email', 'One message to one customer', 'team-comms', 'h1')")
        # What the workers' maintenance does: bring the dashboard's counts up to date.
        conn.execute("SELECT qel.refresh_admin_metadata()")
    return migrated_db


@pytest.fixture
def serve():
    servers = []

    def start(db, *options):
        port = _free_port()
        proc = subprocess.Popen(
            [QEL_BIN, "--database-url", db.url, "serve", "--host", "127.0.0.1", "--port", str(port), *options],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        servers.append(proc)
        base = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                pytest.fail(f"qel serve exited with {proc.returncode}: {proc.stdout.read()}")
            try:
                if requests.get(f"{base}/api/capabilities", timeout=1).ok:
                    return base
            except requests.ConnectionError:
                time.sleep(0.1)
        pytest.fail("qel serve did not answer within 30 s")

    yield start
    for proc in servers:
        proc.kill()
        proc.wait()


def _checks_command(script, base, shots, *flags):
    return ["node", f"e2e/{script}", "--base", base, "--screenshots", str(shots), "--chromium", CHROMIUM, *flags]


def _run_checks(script, base, shots, *flags):
    result = subprocess.run(_checks_command(script, base, shots, *flags), cwd=FRONTEND_DIR, capture_output=True,
                            text=True, timeout=300)
    print(result.stdout, result.stderr)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def _run_steps(script, base, shots, steps, *flags):
    """Runs checks that print "step: NAME" and wait for a line on standard
    input: each step is done here first. Returns the output."""
    proc = subprocess.Popen(_checks_command(script, base, shots, *flags), cwd=FRONTEND_DIR, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    try:
        for line in proc.stdout:
            lines.append(line)
            if line.startswith("step: "):
                steps[line.removeprefix("step: ").strip()]()
                proc.stdin.write("\n")
                proc.stdin.flush()
        proc.wait(timeout=600)
    finally:
        if proc.poll() is None:
            proc.kill()
    out = "".join(lines)
    print(out)
    assert proc.returncode == 0, out
    return out


def _changes(out):
    """The jobs the checks changed, by id, and the queues they drained."""
    jobs = {int(job_id): state for line in out.splitlines() if line.startswith("changed: ")
            for job_id, state in [line.removeprefix("changed: ").split()]}
    drained = [line.removeprefix("drained: ").strip() for line in out.splitlines() if line.startswith("drained: ")]
    return jobs, drained


def test_pages_and_actions(seeded_db, serve):
    out = _run_checks("browser-checks.mjs", serve(seeded_db), SHOTS_DIR / "writable")
    jobs, drained = _changes(out)
    # Retried from the job page and in bulk, cancelled from the job page and in bulk.
    assert sorted(jobs.values()) == ["available", "available", "available", "cancelled", "cancelled"]
    for job_id, state in jobs.items():
        assert seeded_db.scalar("SELECT state::text FROM qel.jobs WHERE id = %s", (job_id,)) == state
    assert len(drained) == 1
    assert seeded_db.scalar("SELECT count(*) FROM qel.jobs WHERE queue = %s AND state = 'available'",
                            (drained[0],)) == 0
    assert seeded_db.scalar("SELECT count(*) FROM qel.queue_meta WHERE paused") == 0


def test_read_only_banner_and_disabled_actions(seeded_db, serve):
    before = seeded_db.scalar("SELECT array_agg(state::text ORDER BY id) FROM qel.jobs")
    out = _run_checks("browser-checks.mjs", serve(seeded_db, "--read-only"), SHOTS_DIR / "read-only", "--read-only")
    assert _changes(out) == ({}, [])
    assert seeded_db.scalar("SELECT array_agg(state::text ORDER BY id) FROM qel.jobs") == before


def test_keyboard_phone_contrast_and_outage(seeded_db, serve):
    """axe-core on every page in both themes, the actions by keyboard alone,
    every page at 390 px, and the last figures kept while the database is
    away: connections to it refused and the server's own ones ended."""
    from conftest import ADMIN_URL

    def outage():
        with psycopg.connect(ADMIN_URL, autocommit=True) as conn:
            conn.execute(f"ALTER DATABASE {seeded_db.name} ALLOW_CONNECTIONS false")
            conn.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = %s",
                         (seeded_db.name,))

    def recover():
        with psycopg.connect(ADMIN_URL, autocommit=True) as conn:
            conn.execute(f"ALTER DATABASE {seeded_db.name} ALLOW_CONNECTIONS true")

    steps = {"outage": outage, "recover": recover}
    base = serve(seeded_db, "--cache-ttl", "0", "--pool-acquire-timeout", "2")
    try:
        out = _run_steps("access-checks.mjs", base, SHOTS_DIR / "access", steps, "--outage")
    finally:
        recover()
    jobs, drained = _changes(out)
    for job_id, state in jobs.items():
        assert seeded_db.scalar("SELECT state::text FROM qel.jobs WHERE id = %s", (job_id,)) == state
    assert len(drained) == 1
    assert seeded_db.scalar("SELECT count(*) FROM qel.queue_meta WHERE paused") == 0


def test_served_files_equal_the_build_output(migrated_db, serve):
    base = serve(migrated_db)
    index = requests.get(f"{base}/")
    assert index.content == (DIST_DIR / "index.html").read_bytes()
    for path in sorted(p for p in DIST_DIR.rglob("*") if p.is_file()):
        rel = path.relative_to(DIST_DIR).as_posix()
        assert requests.get(f"{base}/{rel}").content == path.read_bytes(), rel
    # A deep link answers the entry document, so the client's router can show the page.
    assert requests.get(f"{base}/jobs/42").content == index.content
    # A chunk of another build is gone, not the entry document.
    assert requests.get(f"{base}/assets/index-0ld0ld.js").status_code == 404


def test_served_files_are_precompressed_cached_and_revalidated(migrated_db, serve):
    base = serve(migrated_db)
    variants = sorted(p for p in DIST_DIR.rglob("*") if p.suffix in (".br", ".gz"))
    # The script, the style sheet and the entry document at least.
    assert {p.suffix for p in variants} == {".br", ".gz"}
    assert any(p.name.endswith(".js.br") for p in variants) and (DIST_DIR / "index.html.br").is_file()
    for path in variants:
        rel = path.relative_to(DIST_DIR).as_posix()[:-3]
        coding = {".br": "br", ".gz": "gzip"}[path.suffix]
        r = requests.get(f"{base}/{rel}", headers={"Accept-Encoding": coding}, stream=True)
        assert (r.status_code, r.headers.get("Content-Encoding"), r.headers["Vary"]) == (200, coding, "Accept-Encoding")
        assert r.raw.read() == path.read_bytes(), rel
        plain = requests.get(f"{base}/{rel}", headers={"Accept-Encoding": "identity"})
        assert "Content-Encoding" not in plain.headers and plain.content == (DIST_DIR / rel).read_bytes(), rel
        expected = "public, max-age=31536000, immutable" if rel.startswith("assets/") else "no-cache"
        assert r.headers["Cache-Control"] == expected, rel
    # The entry document answers 304 to its own tag, per coding.
    for coding in ["br", "gzip", "identity"]:
        first = requests.get(f"{base}/", headers={"Accept-Encoding": coding})
        again = requests.get(f"{base}/queues", headers={"Accept-Encoding": coding, "If-None-Match": first.headers["ETag"]})
        assert (again.status_code, again.content, again.headers["ETag"]) == (304, b"", first.headers["ETag"]), coding


PASSWORD = "correct horse battery"


def _add_user(db, name, role):
    # The password comes on standard input, never on the command line.
    r = subprocess.run([QEL_BIN, "--database-url", db.url, "auth", "add-user", name, "--role", role],
                       input=PASSWORD + "\n", capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def test_sign_in_roles_logout_and_the_audit_page(seeded_db, serve):
    """The login page, a viewer's disabled actions and refused POST, an
    operator's retry on the Audit page, and logout ending the session; axe-core
    and 390 px on the login and Audit pages in both themes."""
    _add_user(seeded_db, "ann", "viewer")
    _add_user(seeded_db, "olly", "operator")
    token = run_qel("--database-url", seeded_db.url, "auth", "add-token", "olly", "--label", "browser checks")
    assert token.returncode == 0, token.stderr
    base = serve(seeded_db)
    out = _run_checks("auth-checks.mjs", base, SHOTS_DIR / "auth", "--token", token.stdout.splitlines()[-1],
                      "--viewer", "ann", "--operator", "olly", "--password", PASSWORD)
    jobs, _ = _changes(out)
    assert list(jobs.values()) == ["available"]
    (job_id,) = jobs
    assert seeded_db.scalar("SELECT state::text FROM qel.jobs WHERE id = %s", (job_id,)) == "available"
    with seeded_db.connect() as conn:
        rows = conn.execute("SELECT principal, outcome, coalesce(target->>'path', target->>'target') FROM qel_admin.audit_log "
                            "WHERE action = 'POST /api/jobs/{id}/retry' ORDER BY id").fetchall()
    # The viewer's refused POST and the operator's retry, both on record.
    assert rows == [("ann", "refused", f"/api/jobs/{job_id}/retry"), ("olly", "ok", f"/api/jobs/{job_id}/retry")]


RUNTIME_CONFIG = {"mode": "weighted", "max_workers": 4, "min_workers": 1, "weight": None, "global_max_workers": None,
                  "poll_interval_ms": 1000, "deadline_duration_secs": 300, "priority_aging_interval_secs": 60,
                  "claimers": 2, "claim_batch_size": 10, "dlq_enabled": True, "rate_limit": None}


def _runtime_instance(conn, hostname, healthy=True, leader=False, seen_ago="0 seconds", capability="queue_storage",
                      role="auto", queues=()):
    # Reporting every 10 minutes, an instance seen now stays live for 30
    # minutes: however slow the machine, it does not turn stale mid-test.
    conn.execute(
        "INSERT INTO qel.runtime_instances (instance_id, hostname, pid, version, started_at, last_seen_at, "
        "snapshot_interval_ms, healthy, postgres_connected, poll_loop_alive, heartbeat_alive, maintenance_alive, "
        "shutting_down, leader, storage_capability, transition_role, queues) VALUES (gen_random_uuid(), %s, 4242, "
        "'1.4.2', now() - interval '3 hours', now() - %s::interval, 600000, %s, TRUE, TRUE, %s, TRUE, FALSE, %s, %s, "
        "%s, %s::jsonb)",
        (hostname, seen_ago, healthy, healthy, leader, capability, role,
         json.dumps([{"queue": q, "in_flight": n, "overflow_held": 0, "config": {**RUNTIME_CONFIG, **config}}
                     for q, n, config in queues])))


@pytest.fixture
def operations_db(migrated_db):
    """A database in queue storage with dead-letter rows, cron schedules,
    waiting jobs, a batch operation and worker runtimes that need looking at."""
    with migrated_db.connect() as conn:
        assert conn.execute("SELECT qel.storage_auto_finalize_if_fresh('qel')").fetchone()[0] is True
        for first, n, kind, queue, reason in [(900001, 6, "send_email", "mail", "max_attempts_exceeded"),
                                              (900101, 3, "charge_card", "billing", "card_declined"),
                                              (900201, 2, "build_report", "reports", "timeout")]:
            conn.execute(
                "INSERT INTO qel.dlq_entries (job_id, kind, queue, args, priority, attempt, max_attempts, "
                "attempted_at, payload, dlq_reason, dlq_at, original_run_lease) SELECT i, %s, %s, "
                "jsonb_build_object('customer', i, 'report', 'monthly'), 2, 3, 3, now() - interval '1 hour', "
                "jsonb_build_object('errors', jsonb_build_array(jsonb_build_object('at', now(), 'attempt', 3, "
                "'error', %s || ' on attempt 3')), 'progress', jsonb_build_object('pct', 40), 'metadata', '{}'::jsonb, "
                "'tags', jsonb_build_array('nightly')), %s, now() - (i - %s) * interval '7 minutes', 3 "
                "FROM generate_series(%s, %s) AS i",
                (kind, queue, reason, reason, first, first, first + n - 1))
        conn.execute("INSERT INTO qel.jobs (kind, queue) SELECT 'bill_customer', 'default' FROM generate_series(1, 7)")
        conn.execute(
            "INSERT INTO qel.cron_jobs (name, cron_expr, timezone, kind, queue, args, tags) VALUES "
            "('nightly-report', '30 2 * * *', 'Europe/Berlin', 'build_report', 'reports', '{\"period\": \"day\"}', "
            "ARRAY['nightly']), "
            "('mail-digest', '*/15 * * * *', 'UTC', 'send_digest', 'mail', '{}', '{}'), "
            "('weekday-sync', '0 9 * * 1,2,3,4,5', 'UTC', 'sync', 'default', '{}', '{}'), "
            "('broken-zone', '0 0 * * *', 'Mars/Olympus', 'noop', 'default', '{}', '{}')")
        conn.execute("UPDATE qel.cron_jobs SET paused_at = now(), paused_by = 'ops' WHERE name = 'weekday-sync'")
        _runtime_instance(conn, "worker-a", leader=True,
                          queues=[("mail", 2, {}), ("default", 1, {}), ("reports", 0, {})])
        _runtime_instance(conn, "worker-b", leader=True, queues=[("mail", 3, {"max_workers": 8})])
        _runtime_instance(conn, "worker-c", healthy=False, queues=[("default", 0, {})])
        _runtime_instance(conn, "worker-old", seen_ago="2 hours", queues=[("billing", 0, {})])
    return migrated_db


def _dead_letters(db):
    return db.scalar("SELECT count(*) FROM qel.dlq_entries")


def test_operations_pages_and_actions(operations_db, serve):
    base = serve(operations_db)
    # An operation that has run its course: listed, and not cancellable.
    done = requests.post(f"{base}/api/batch-ops", json={"op_kind": "move_queue", "filter": {"kind": "sync"},
                                                        "spec": {"queue": "slow"}, "submitted_by": "ops"}).json()
    with operations_db.connect() as conn:
        conn.execute("UPDATE qel.batch_operations SET state = 'completed', total_matched = 4, processed = 3, "
                     "skipped = 1, finalized_at = now() WHERE id = %s", (done["id"],))
    out = _run_checks("operations-checks.mjs", base, SHOTS_DIR / "operations")
    retried = [int(i) for line in out.splitlines() if line.startswith("retried: ")
               for i in line.removeprefix("retried: ").split(",")]
    assert len(retried) == 7  # the six rows of mail, and one of reports from its own page
    assert operations_db.scalar("SELECT array_agg(DISTINCT state::text) FROM qel.jobs WHERE id = ANY(%s)",
                                (retried,)) == ["available"]
    name, job_id = next(line.split()[1:] for line in out.splitlines() if line.startswith("triggered: "))
    assert operations_db.scalar("SELECT metadata->>'cron_name' FROM qel.jobs WHERE id = %s", (int(job_id),)) == name
    # Of 11 rows, 7 were retried, the 3 of billing purged by filter and 1 of reports on its page.
    assert _dead_letters(operations_db) == 0


def test_queue_storage_pages_pass_axe_and_fit_a_phone(operations_db, serve):
    """axe-core in both themes and 390 px on every page of a database in
    queue storage, where dead letters have pages of their own."""
    before = _dead_letters(operations_db)
    out = _run_checks("access-checks.mjs", serve(operations_db), SHOTS_DIR / "access-queue-storage", "--pages-only")
    assert "/dlq/9" in out  # a dead-letter row's page was among them
    assert _dead_letters(operations_db) == before


def test_operations_pages_read_only(operations_db, serve):
    before = _dead_letters(operations_db)
    _run_checks("operations-checks.mjs", serve(operations_db, "--read-only"), SHOTS_DIR / "operations-read-only",
                "--read-only")
    assert _dead_letters(operations_db) == before
    assert operations_db.scalar("SELECT count(*) FROM qel.cron_jobs WHERE paused_at IS NOT NULL") == 1


def _storage(db, *args):
    result = run_qel("--database-url", db.url, "storage", *args)
    assert result.returncode == 0, result.stderr


def test_storage_card_through_a_transition(migrated_db, serve):
    """The runtime page's storage card in each state of a move to queue
    storage, the database moved by the commands while the page is open."""
    def prepared():
        _storage(migrated_db, "prepare", "--engine", "queue_storage", "--details", '{"schema": "qs_missing"}')

    def mixed():
        _storage(migrated_db, "abort")
        _storage(migrated_db, "prepare", "--engine", "queue_storage")
        with migrated_db.connect() as conn:
            conn.execute("INSERT INTO qel.jobs_hot (kind) SELECT 'legacy' FROM generate_series(1, 3)")
            _runtime_instance(conn, "target", role="queue_storage_target")
        _storage(migrated_db, "enter-mixed-transition")
        with migrated_db.connect() as conn:
            _runtime_instance(conn, "old-release", capability="canonical")

    def drained():
        with migrated_db.connect() as conn:
            conn.execute("DELETE FROM qel.jobs_hot WHERE id IN (SELECT id FROM qel.jobs_hot ORDER BY id LIMIT 2)")

    def clear():
        with migrated_db.connect() as conn:
            conn.execute("DELETE FROM qel.jobs_hot")
            conn.execute("DELETE FROM qel.runtime_instances WHERE storage_capability = 'canonical'")

    def finalized():
        _storage(migrated_db, "finalize")

    steps = {"prepared": prepared, "mixed": mixed, "drained": drained, "clear": clear, "finalized": finalized}
    base = serve(migrated_db, "--cache-ttl", "1")
    _run_steps("operations-checks.mjs", base, SHOTS_DIR / "storage", steps, "--transition")

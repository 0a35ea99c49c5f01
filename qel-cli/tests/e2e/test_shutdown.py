"""`qel serve` and `qel callbacks serve` on SIGTERM or SIGINT: no new
connection is taken, requests under way finish (for a few seconds at
most), one line is logged and the process ends with status 0."""
import os
import re
import signal
import socket
import subprocess
import threading
import time

import psycopg
import pytest
import requests

from conftest import QEL_BIN

SERVERS = {
    "serve": ["serve"],
    "callbacks serve": ["callbacks", "serve", "--allow-unsigned"],
}
STOPPED = re.compile(r" INFO qel: (QEL UI|QEL callback receiver) stopped signal=(SIGTERM|SIGINT) "
                     r"unfinished_connections=(\d+) waited_ms=(\d+)$", re.M)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(db, command):
    port = free_port()
    env = {k: v for k, v in os.environ.items() if k not in ("DATABASE_URL", "SPDLOG_LEVEL")}
    env["NO_COLOR"] = "1"
    proc = subprocess.Popen([QEL_BIN, "--database-url", db.url, *SERVERS[command], "--host", "127.0.0.1",
                             "--port", str(port)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        assert proc.poll() is None, proc.communicate()
        try:
            requests.get(base + "/api/capabilities", timeout=1)
            return proc, base
        except requests.ConnectionError:
            time.sleep(0.05)
    proc.kill()
    pytest.fail(f"{command} did not answer within 30 s")


@pytest.fixture
def servers():
    started = []
    yield started
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()


def stopped_lines(stderr):
    return STOPPED.findall(stderr)


@pytest.mark.parametrize("command", SERVERS)
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_an_idle_server_stops_at_once_with_status_0(migrated_db, servers, command, sig):
    proc, base = start(migrated_db, command)
    servers.append(proc)
    # A kept-alive idle connection does not hold the shutdown up.
    session = requests.Session()
    session.get(base + "/api/capabilities", timeout=5)
    began = time.monotonic()
    proc.send_signal(sig)
    _, stderr = proc.communicate(timeout=30)
    assert proc.returncode == 0, stderr
    assert time.monotonic() - began < 4
    lines = stopped_lines(stderr)
    assert len(lines) == 1, stderr
    name, signal_name, unfinished, _ = lines[0]
    assert (name, signal_name, unfinished) == (
        "QEL UI" if command == "serve" else "QEL callback receiver", sig.name, "0")


def hold_jobs(db):
    """A session holding the jobs table, so that a request reading it waits."""
    conn = psycopg.connect(db.url)
    conn.execute("LOCK TABLE qel.jobs_hot IN ACCESS EXCLUSIVE MODE")
    return conn


def wait_for_a_waiting_backend(db):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if db.scalar("SELECT count(*) FROM pg_locks WHERE NOT granted") > 0:
            return
        time.sleep(0.05)
    pytest.fail("the request never waited for the lock")


def request_in_background(url):
    result = {}

    def get():
        try:
            result["response"] = requests.get(url, timeout=60)
        except requests.RequestException as e:
            result["error"] = e

    thread = threading.Thread(target=get)
    thread.start()
    return thread, result


def test_a_request_under_way_finishes_before_the_server_ends(migrated_db, servers):
    proc, base = start(migrated_db, "serve")
    servers.append(proc)
    locker = hold_jobs(migrated_db)
    thread, result = request_in_background(base + "/api/jobs")
    wait_for_a_waiting_backend(migrated_db)

    proc.send_signal(signal.SIGTERM)
    time.sleep(0.5)
    assert proc.poll() is None  # still answering the request under way
    with pytest.raises(requests.ConnectionError):
        requests.get(base + "/api/capabilities", timeout=5)

    locker.rollback()
    locker.close()
    thread.join(30)
    assert "error" not in result, result
    response = result["response"]
    assert (response.status_code, response.json()) == (200, [])
    assert response.headers["connection"] == "close"
    _, stderr = proc.communicate(timeout=30)
    assert proc.returncode == 0, stderr
    assert [line[2] for line in stopped_lines(stderr)] == ["0"], stderr


def test_a_request_that_outlasts_the_grace_is_cut_and_the_status_is_still_0(migrated_db, servers):
    proc, base = start(migrated_db, "serve")
    servers.append(proc)
    locker = hold_jobs(migrated_db)
    try:
        thread, result = request_in_background(base + "/api/jobs")
        wait_for_a_waiting_backend(migrated_db)
        began = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        _, stderr = proc.communicate(timeout=30)
        waited = time.monotonic() - began
    finally:
        locker.close()
    assert proc.returncode == 0, stderr
    assert 4 < waited < 15
    assert [line[2] for line in stopped_lines(stderr)] == ["1"], stderr
    thread.join(30)
    assert "error" in result  # the connection was dropped, not answered

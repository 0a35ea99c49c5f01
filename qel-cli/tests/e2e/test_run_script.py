"""The main job's serving step (scripts/serve-dashboard.sh, the last step of
scripts/run.sh) against a test database: it prints the dashboard's address
once the dashboard answers there, and stops the server when stopped itself."""
import os
import selectors
import signal
import socket
import subprocess
import time

import pytest
import requests

from conftest import QEL_BIN

SCRIPT = os.path.join(os.environ.get("QEL_SOURCE_DIR", "../../.."), "scripts", "serve-dashboard.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(db, port, *args):
    env = {k: v for k, v in os.environ.items() if k not in ("SPDLOG_LEVEL", "NO_COLOR")}
    env.update({"QEL_BIN": QEL_BIN, "QEL_RUN_PORT": str(port), "DATABASE_URL": db.url})
    # A session of its own, like a terminal's foreground job, so that Ctrl-C
    # can be sent to the whole group.
    return subprocess.Popen(["bash", SCRIPT, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, start_new_session=True, text=True)


def first_line(proc, timeout=60):
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    if not sel.select(timeout):
        raise AssertionError("no address printed")
    return proc.stdout.readline()


def group_is_gone(pgid, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


@pytest.fixture
def stop_leftovers():
    procs = []
    yield procs
    for p in procs:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()


@pytest.mark.parametrize("stop", [
    pytest.param(lambda p: os.killpg(p.pid, signal.SIGINT), id="ctrl-c to the terminal's group"),
    pytest.param(lambda p: p.send_signal(signal.SIGTERM), id="sigterm to the script"),
])
def test_prints_the_address_serves_the_dashboard_and_stops_cleanly(migrated_db, stop_leftovers, stop):
    port = free_port()
    proc = start(migrated_db, port)
    stop_leftovers.append(proc)
    line = first_line(proc)
    address = f"http://127.0.0.1:{port}/"
    assert line == f"Dashboard: {address}  (Ctrl-C stops it)\n"

    page = requests.get(address, timeout=10)
    assert page.status_code == 200
    assert page.headers["content-type"].startswith("text/html")
    stats = requests.get(address + "api/stats", timeout=10)
    assert stats.status_code == 200, stats.text

    stop(proc)
    assert proc.wait(timeout=20) == 0
    assert group_is_gone(proc.pid), "qel serve outlived the script"
    assert "qel serve stopped" in proc.stderr.read()
    with pytest.raises(requests.ConnectionError):
        requests.get(address, timeout=5)


def test_refuses_a_port_that_already_answers(migrated_db, stop_leftovers):
    port = free_port()
    first = start(migrated_db, port)
    stop_leftovers.append(first)
    first_line(first)
    second = start(migrated_db, port)
    stop_leftovers.append(second)
    out, err = second.communicate(timeout=30)
    assert (second.returncode, out) == (1, "")
    assert f"port {port} already answers" in err
    assert requests.get(f"http://127.0.0.1:{port}/api/capabilities", timeout=10).status_code == 200


def test_a_server_that_cannot_start_ends_the_script_with_its_status(migrated_db, stop_leftovers):
    proc = start(migrated_db, free_port(), "--cache-ttl", "not-a-number")
    stop_leftovers.append(proc)
    out, err = proc.communicate(timeout=30)
    assert (proc.returncode, out) == (2, "")
    assert "qel serve ended before it answered (exit status 2)" in err

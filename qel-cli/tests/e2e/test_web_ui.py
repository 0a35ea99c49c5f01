"""The web UI served by `qel serve`, driven in Debian's Chromium.

The checks themselves live beside the front end (qel-ui/frontend/e2e); this
file gives them a seeded database and a running server, writable and
read-only, and checks that the served files are the build output byte for
byte. Screenshots go to browser-screenshots/ in the build folder.
"""
import os
import pathlib
import shutil
import socket
import subprocess
import time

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
            "INSERT INTO qel.jobs (kind, queue, state, attempt, max_attempts, attempted_at, finalized_at, errors, tags) "
            "SELECT 'send_email', 'mail', 'failed'::qel.job_state, 3, 3, now() - interval '2 minutes', now(), "
            "ARRAY[jsonb_build_object('at', now(), 'attempt', 3, 'error', 'smtp refused ' || g)], ARRAY['billing'] "
            "FROM generate_series(1, 12) AS g")
        conn.execute("INSERT INTO qel.jobs (kind, queue) SELECT 'bill_customer', 'default' FROM generate_series(1, 30)")
        conn.execute("INSERT INTO qel.jobs (kind, queue, state, attempt, attempted_at) "
                     "SELECT 'send_email', 'mail', 'running'::qel.job_state, 1, now() FROM generate_series(1, 3)")
        # What worker maintenance does: the canonical counts and queue names
        # the dashboard reads come from the admin metadata it refreshes.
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


def _browser_checks(base, shots, *flags):
    # The pages read jobs, queues and kinds; until the server has those
    # handlers the page checks have nothing real to look at.
    if requests.get(f"{base}/api/jobs", params={"limit": 1}, timeout=5).status_code == 501:
        pytest.skip("this build's server has no job handlers yet")
    result = subprocess.run(
        ["node", "e2e/browser-checks.mjs", "--base", base, "--screenshots", str(shots), "--chromium", CHROMIUM, *flags],
        cwd=FRONTEND_DIR, capture_output=True, text=True, timeout=300)
    print(result.stdout, result.stderr)
    assert result.returncode == 0, result.stdout + result.stderr


def test_pages_and_actions(seeded_db, serve):
    _browser_checks(serve(seeded_db), SHOTS_DIR / "writable")


def test_read_only_banner_and_disabled_actions(seeded_db, serve):
    base = serve(seeded_db, "--read-only")
    _browser_checks(base, SHOTS_DIR / "read-only", "--read-only")
    failed = requests.get(f"{base}/api/jobs", params={"state": "failed", "limit": 1}).json()[0]
    assert seeded_db.scalar("SELECT state::text FROM qel.jobs WHERE id = %s", (failed["id"],)) == "failed"


def test_served_files_equal_the_build_output(migrated_db, serve):
    base = serve(migrated_db)
    index = requests.get(f"{base}/")
    assert index.content == (DIST_DIR / "index.html").read_bytes()
    for path in sorted(p for p in DIST_DIR.rglob("*") if p.is_file()):
        rel = path.relative_to(DIST_DIR).as_posix()
        assert requests.get(f"{base}/{rel}").content == path.read_bytes(), rel
    # A deep link answers the entry document, so the client's router can show the page.
    assert requests.get(f"{base}/jobs/42").content == index.content

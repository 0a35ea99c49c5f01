"""A PostgreSQL restart while `qel serve` runs: requests in the window fail
fast with the usual error, and the server serves again afterwards without a
restart of its own. The cluster here is private to the test, so stopping it
disturbs no other test."""
import os
import subprocess
import tempfile
import time

import pytest

from conftest import SOURCE_DIR, run_qel

PG_CLUSTER = SOURCE_DIR / "test-support/pg-cluster.sh"
PGBIN = "/usr/lib/postgresql/15/bin"


def as_owner(*cmd):
    if os.getuid() == 0:
        cmd = ("runuser", "-u", "postgres", "--", *cmd)
    subprocess.run(cmd, check=True, capture_output=True)


@pytest.fixture
def private_cluster():
    directory = tempfile.mkdtemp(prefix="qel-outage-", dir="/tmp")
    subprocess.run([str(PG_CLUSTER), "start", directory], check=True, capture_output=True)
    try:
        yield directory
    finally:
        subprocess.run([str(PG_CLUSTER), "stop", directory], check=False, capture_output=True)


def test_requests_fail_fast_during_a_restart_and_the_server_recovers(private_cluster, start_server):
    url = f"postgresql://postgres@/postgres?host={private_cluster}"
    migrated = run_qel("--database-url", url, "migrate")
    assert migrated.returncode == 0, migrated.stderr
    s = start_server("--database-url", url, "serve", "--cache-ttl", "0", "--pool-acquire-timeout", "3")
    stats = s.get("/api/stats")
    assert stats.status_code == 200
    assert s.get("/api/stats/kinds").status_code == 200

    data = os.path.join(private_cluster, "data")
    as_owner(f"{PGBIN}/pg_ctl", "-D", data, "-m", "fast", "-w", "stop")
    for path in ["/api/stats/kinds", "/api/stats/queues", "/api/stats/kinds"]:
        started = time.monotonic()
        r = s.get(path)
        assert (r.status_code, r.json()) == (500, {"error": "internal server error"}), path
        assert time.monotonic() - started < 5, path
    # A cached read answers its last value, as fast.
    started = time.monotonic()
    r = s.get("/api/stats")
    assert (r.status_code, r.json()) == (200, stats.json())
    assert time.monotonic() - started < 5
    assert "cache stats served its last value" in s.output()
    # What needs no database is unaffected.
    assert s.get("/api/capabilities").status_code == 200

    as_owner(f"{PGBIN}/pg_ctl", "-D", data, "-l", os.path.join(private_cluster, "server.log"), "-w", "start", "-o",
             f"-k {private_cluster} -c listen_addresses='' -c fsync=off")
    for _ in range(10):
        assert s.get("/api/stats/kinds").status_code == 200
        assert s.get("/api/stats").status_code == 200
    assert "internal error" in s.output()

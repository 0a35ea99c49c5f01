"""A PostgreSQL restart while `qel serve` runs: requests in the window fail
fast with 503 "database unavailable" (so the web UI can tell a database that
is down from a server that does not answer), and the server serves again afterwards without a
restart of its own. The cluster here is private to the test, so stopping it
disturbs no other test."""
import time

from conftest import run_qel


def test_requests_fail_fast_during_a_restart_and_the_server_recovers(private_cluster, start_server):
    url = private_cluster.url()
    migrated = run_qel("--database-url", url, "migrate")
    assert migrated.returncode == 0, migrated.stderr
    s = start_server("--database-url", url, "serve", "--cache-ttl", "0", "--pool-acquire-timeout", "3")
    stats = s.get("/api/stats")
    assert stats.status_code == 200
    assert s.get("/api/stats/kinds").status_code == 200

    private_cluster.stop()
    for path in ["/api/stats/kinds", "/api/stats/queues", "/api/stats/kinds"]:
        started = time.monotonic()
        r = s.get(path)
        assert (r.status_code, r.json()) == (503, {"error": "database unavailable"}), path
        assert time.monotonic() - started < 5, path
    # A cached read answers its last value, as fast.
    started = time.monotonic()
    r = s.get("/api/stats")
    assert (r.status_code, r.json()) == (200, stats.json())
    assert time.monotonic() - started < 5
    assert "cache stats served its last value" in s.output()
    # What needs no database is unaffected.
    assert s.get("/api/capabilities").status_code == 200

    private_cluster.start()
    for _ in range(10):
        assert s.get("/api/stats/kinds").status_code == 200
        assert s.get("/api/stats").status_code == 200
    assert "database busy answer=\"database unavailable\"" in s.output()

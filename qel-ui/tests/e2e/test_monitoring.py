"""Health checks and metrics of both servers: /healthz answers whatever the
database does, /readyz follows the database (on a private cluster that the
test stops and starts again), both answer under any Host, and /metrics is
the Prometheus text format that promtool accepts and a real Prometheus
server scrapes."""
import shutil
import subprocess
import tempfile
import time

import pytest
import requests

from admin_rows import insert_jobs, refresh_admin_metadata
from conftest import KEY_HEX, free_port, receiver, run_qel, serve

FOREIGN_HOST = {"Host": "lb.internal:8080"}


def wait_for(probe, seconds=15):
    """The first truthy value of probe() within `seconds`, else the last one."""
    deadline = time.monotonic() + seconds
    value = probe()
    while not value and time.monotonic() < deadline:
        time.sleep(0.2)
        value = probe()
    return value


def answer(server, path, **kw):
    r = server.get(path, **kw)
    return r.status_code, r.json()


def test_readiness_follows_the_database_and_health_does_not(private_cluster, start_server):
    url = private_cluster.url()
    migrated = run_qel("--database-url", url, "migrate")
    assert migrated.returncode == 0, migrated.stderr
    admin = start_server("--database-url", url, "serve", "--allowed-host", "qel.example")
    callbacks = start_server("--database-url", url, "callbacks", "serve", "--callback-hmac-secret", KEY_HEX,
                             "--allowed-host", "qel.example")
    for server in [admin, callbacks]:
        assert answer(server, "/healthz", headers=FOREIGN_HOST) == (200, {"status": "ok"})
        assert answer(server, "/readyz", headers=FOREIGN_HOST) == (200, {"status": "ready"})
        # Everything else keeps the host allow-list.
        assert server.get("/metrics", headers=FOREIGN_HOST).status_code == 400
        assert server.get("/metrics").status_code == 200

    private_cluster.stop()
    for server in [admin, callbacks]:
        started = time.monotonic()
        status, body = answer(server, "/readyz", headers=FOREIGN_HOST)
        assert status == 503, body
        assert body["error"].startswith("database unavailable: "), body
        assert time.monotonic() - started < 3
        assert answer(server, "/healthz") == (200, {"status": "ok"})

    private_cluster.start()
    for server in [admin, callbacks]:
        assert wait_for(lambda: server.get("/readyz").status_code == 200), server.get("/readyz").text


def samples(text, family):
    """{labels text: value} of every sample of `family`."""
    out = {}
    for line in text.splitlines():
        if line.startswith(family + "{") or line.startswith(family + " "):
            labels, _, value = line[len(family):].rpartition(" ")
            out[labels] = float(value)
    return out


def promtool_check(text):
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool is not installed (scripts/install-deps.sh installs the prometheus package)")
    checked = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True)
    assert (checked.returncode, checked.stdout, checked.stderr) == (0, "", "")


def test_metrics_text_of_both_servers(start_server, migrated_db):
    insert_jobs(migrated_db, 3, queue="mail")
    insert_jobs(migrated_db, 2, queue="images")
    insert_jobs(migrated_db, 1, queue="images", state="scheduled")
    refresh_admin_metadata(migrated_db)
    admin = serve(start_server, migrated_db, "--cache-ttl", "0")
    assert admin.get("/api/stats").status_code == 200
    admin.get("/no/such/page")
    r = admin.get("/metrics")
    assert (r.status_code, r.headers["content-type"]) == (200, "text/plain; version=0.0.4; charset=utf-8")
    jobs = samples(r.text, "qel_jobs")
    assert jobs['{queue="mail",state="available"}'] == 3
    assert jobs['{queue="images",state="available"}'] == 2
    assert jobs['{queue="images",state="scheduled"}'] == 1
    assert jobs['{queue="mail",state="running"}'] == 0
    assert samples(r.text, "qel_jobs_all_queues")['{state="available"}'] == 5
    assert set(samples(r.text, "qel_runtime_instances")) == {
        '{status="live"}', '{status="healthy"}', '{status="stale"}', '{status="leader"}'}
    assert samples(r.text, "qel_storage_transition_info") == {
        '{state="canonical",current_engine="canonical",active_engine="canonical",prepared_engine=""}': 1}
    assert set(samples(r.text, "qel_db_pool_connections")) == {'{state="idle"}', '{state="in_use"}'}
    requests_total = samples(r.text, "qel_http_requests_total")
    assert requests_total['{method="GET",route="/api/stats",status="200"}'] == 1
    assert requests_total['{method="GET",route="frontend",status="200"}'] == 1
    promtool_check(r.text)

    unsigned = receiver(start_server, migrated_db, "--allow-unsigned")
    unsigned.post(f"/api/callbacks/{'0' * 8}/complete", json={})
    r = unsigned.get("/metrics")
    assert r.status_code == 200
    assert "qel_jobs" not in r.text  # the receiver serves no dashboard
    assert sum(samples(r.text, "qel_http_requests_total").values()) == 1
    promtool_check(r.text)


def query(port, expression):
    r = requests.get(f"http://127.0.0.1:{port}/api/v1/query", params={"query": expression}, timeout=10)
    r.raise_for_status()
    return {(s["metric"].get("queue"), s["metric"].get("state")): float(s["value"][1])
            for s in r.json()["data"]["result"]}


def test_a_prometheus_server_scrapes_the_seeded_counts(start_server, migrated_db, tmp_path):
    prometheus = shutil.which("prometheus")
    if prometheus is None:
        pytest.skip("prometheus is not installed (scripts/install-deps.sh installs the Debian package)")
    insert_jobs(migrated_db, 4, queue="mail")
    insert_jobs(migrated_db, 2, queue="mail", state="scheduled")
    refresh_admin_metadata(migrated_db)
    admin = serve(start_server, migrated_db, "--cache-ttl", "1")
    port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: qel
    static_configs:
      - targets: ['127.0.0.1:{admin.port}']
""")
    log = tempfile.NamedTemporaryFile(prefix="prometheus-", suffix=".log", dir=tmp_path, delete=False)
    proc = subprocess.Popen([prometheus, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
                             f"--web.listen-address=127.0.0.1:{port}"], stdout=log, stderr=log)
    try:
        def scraped():
            if proc.poll() is not None:
                raise AssertionError("prometheus exited: " + open(log.name, encoding="utf-8").read())
            try:
                counts = query(port, 'qel_jobs{job="qel"}')
            except requests.RequestException:
                return None
            return counts if counts.get(("mail", "available")) is not None else None

        counts = wait_for(scraped, seconds=30)
        assert counts, open(log.name, encoding="utf-8").read()
        assert counts[("mail", "available")] == 4
        assert counts[("mail", "scheduled")] == 2
        assert counts[("mail", "running")] == 0
        assert query(port, 'up{job="qel"}') == {(None, None): 1}
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    assert proc.returncode is not None

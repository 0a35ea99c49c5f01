"""The Host allow-list of both servers: `qel serve` answers only loopback
names, the address it is bound to and the names an operator allows, so a
web page whose own name resolves to 127.0.0.1 (DNS rebinding) cannot drive
it; the callback receiver answers any name unless told otherwise."""
import pytest

from callback_jobs import prepare, sign, waiting_job
from conftest import KEY_HEX, receiver, run_qel, serve

REFUSED = (400, {"error": "host not allowed"})


def paused(db, queue):
    return db.scalar("SELECT (SELECT paused FROM qel.queue_meta WHERE queue = %s)", (queue,))


def answer(r):
    return r.status_code, r.json()


def test_a_rebinding_page_changes_nothing_and_reads_nothing(start_server, migrated_db):
    s = serve(start_server, migrated_db)
    evil = f"evil.example:{s.port}"
    # Host and Origin agree, so the cross-origin guard alone would let it by.
    r = s.post("/api/queues/q/pause", json={"paused_by": "attacker"},
               headers={"Host": evil, "Origin": f"http://{evil}"})
    assert answer(r) == REFUSED
    assert paused(migrated_db, "q") is None
    for path in ["/api/stats", "/api/jobs", "/api/capabilities", "/", "/assets/x.js"]:
        assert answer(s.get(path, headers={"Host": evil})) == REFUSED, path
    # Loopback names and addresses, with or without the port, are answered.
    for host in [f"127.0.0.1:{s.port}", f"localhost:{s.port}", "LOCALHOST.", f"[::1]:{s.port}", "127.0.0.2"]:
        assert s.get("/api/capabilities", headers={"Host": host}).status_code == 200, host
    r = s.post("/api/queues/q/pause", json={}, headers={"Host": f"localhost:{s.port}",
                                                       "Origin": f"http://localhost:{s.port}"})
    assert r.status_code == 200 and paused(migrated_db, "q") is True


@pytest.mark.parametrize("args, env", [
    (["--allowed-host", "ops.example.com", "--allowed-host", "qel.internal"], {}),
    (["--allowed-host", "ops.example.com,qel.internal"], {}),
    ([], {"QEL_ALLOWED_HOSTS": "ops.example.com, qel.internal"}),
])
def test_allowed_names_come_from_options_or_the_environment(start_server, migrated_db, args, env):
    s = serve(start_server, migrated_db, *args, env=env)
    for host in ["ops.example.com", "OPS.example.com:443", "qel.internal.", f"127.0.0.1:{s.port}"]:
        assert s.get("/api/capabilities", headers={"Host": host}).status_code == 200, host
    for host in ["evil.example", "example.com", "ops.example.com.evil.example"]:
        assert answer(s.get("/api/capabilities", headers={"Host": host})) == REFUSED, host


def test_a_star_answers_any_name(start_server, migrated_db):
    s = serve(start_server, migrated_db, "--allowed-host", "*")
    assert s.get("/api/capabilities", headers={"Host": "anything.example"}).status_code == 200


@pytest.mark.parametrize("host", ["0.0.0.0", "::"])
def test_a_wildcard_bind_without_allowed_names_refuses_to_start(migrated_db, host):
    r = run_qel("--database-url", migrated_db.url, "serve", "--host", host, "--port", "0")
    assert r.returncode == 1
    assert "without an allowed-host list" in r.stderr and "DNS rebinding" in r.stderr
    assert "--allowed-host" in r.stderr and "QEL_ALLOWED_HOSTS" in r.stderr


def test_a_wildcard_bind_with_allowed_names_answers_them(start_server, migrated_db):
    # Access control is beside the point here: a wildcard bind without
    # accounts would refuse to start unless told to run without it.
    s = serve(start_server, migrated_db, "--host", "0.0.0.0", "--allowed-host", "ops.example.com",
              "--insecure-no-auth")
    assert s.get("/api/capabilities", headers={"Host": "ops.example.com"}).status_code == 200
    assert s.get("/api/capabilities").status_code == 200
    assert answer(s.get("/api/capabilities", headers={"Host": "0.0.0.0"})) == REFUSED


def test_a_bad_allowed_name_is_refused_at_start(migrated_db):
    r = run_qel("--database-url", migrated_db.url, "serve", "--allowed-host", "ops example")
    assert (r.returncode, "allowed host 'ops example' is not a host name or IP address" in r.stderr) == (1, True)


@pytest.mark.parametrize("args, evil_status", [([], 200), (["--allowed-host", "callbacks.example.com"], 400)])
def test_the_receiver_answers_any_name_unless_restricted(start_server, migrated_db, args, evil_status):
    prepare(migrated_db, "canonical")
    s = receiver(start_server, migrated_db, "--callback-hmac-secret", KEY_HEX, *args)
    _, cb = waiting_job(migrated_db, "canonical")
    r = s.post(f"/api/callbacks/{cb}/heartbeat", headers={"Host": "evil.example", "X-Qel-Signature": sign(cb)},
               json={})
    assert r.status_code == evil_status
    if evil_status == 400:
        assert r.json() == {"error": "host not allowed"}
        allowed = s.post(f"/api/callbacks/{cb}/heartbeat", json={},
                         headers={"Host": "callbacks.example.com", "X-Qel-Signature": sign(cb)})
        assert allowed.status_code == 200

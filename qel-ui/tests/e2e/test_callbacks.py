"""The signed callback endpoints, under `qel serve` and in the receiver
that `qel callbacks serve` runs alone, in both storage engines."""
import datetime
import uuid

import pytest

from callback_jobs import ENGINES, job, prepare, sign, waiting_job
from conftest import KEY_HEX, receiver, run_qel, serve

JSON = {"Content-Type": "application/json"}


def signed(callback_id):
    return {**JSON, "X-Qel-Signature": sign(callback_id)}


@pytest.fixture(params=ENGINES)
def engine(request):
    return request.param


@pytest.fixture(params=["serve", "receiver"])
def server(request, start_server, migrated_db):
    if request.param == "serve":
        return serve(start_server, migrated_db, "--callback-hmac-secret", KEY_HEX)
    return receiver(start_server, migrated_db, "--callback-hmac-secret", KEY_HEX)


def test_complete_then_a_second_completion_is_not_found(server, migrated_db, engine):
    prepare(migrated_db, engine)
    job_id, cb = waiting_job(migrated_db, engine)
    path = f"/api/callbacks/{cb}/complete"
    r = server.post(path, headers=signed(cb), json={"payload": {"result": 1}})
    assert (r.status_code, r.text) == (200, f'{{"id":{job_id},"state":"Completed"}}')
    assert r.headers["content-type"] == "application/json"
    assert job(migrated_db, job_id)["state"] == "completed"
    again = server.post(path, headers=signed(cb), json={})
    assert (again.status_code, again.json()) == (404, {"error": f"callback not found: {cb}"})


@pytest.mark.parametrize("body", ["{}", '{"payload":null}'])
def test_a_running_attempt_is_completed_with_an_empty_or_null_payload(server, migrated_db, engine, body):
    prepare(migrated_db, engine)
    job_id, cb = waiting_job(migrated_db, engine, state="running")
    r = server.post(f"/api/callbacks/{cb}/complete", headers=signed(cb), data=body)
    assert (r.status_code, r.json()) == (200, {"id": job_id, "state": "Completed"})


def test_fail_records_the_error_terminally(server, migrated_db, engine):
    prepare(migrated_db, engine)
    job_id, cb = waiting_job(migrated_db, engine)
    r = server.post(f"/api/callbacks/{cb}/fail", headers=signed(cb), json={"error": "remote said no"})
    assert (r.status_code, r.json()) == (200, {"id": job_id, "state": "Failed"})
    row = job(migrated_db, job_id)
    assert row["state"] == "failed" and row["finalized_at"] is not None and row["callback_id"] is None
    last = row["errors"][-1]
    assert (last["error"], last["attempt"]) == ("remote said no", 1)
    if engine == "queue_storage":
        assert set(last) == {"error", "attempt", "at", "terminal"} and last["terminal"] is True
        assert last["at"].endswith("+00:00")
    else:
        assert set(last) == {"error", "attempt", "at"}
        assert row["progress"] == {"p": 1}
    again = server.post(f"/api/callbacks/{cb}/fail", headers=signed(cb), json={"error": ""})
    assert again.status_code == 404


def test_heartbeat_moves_the_deadline_and_keeps_waiting(server, migrated_db, engine):
    prepare(migrated_db, engine)
    job_id, cb = waiting_job(migrated_db, engine)
    path = f"/api/callbacks/{cb}/heartbeat"
    before = datetime.datetime.now(datetime.timezone.utc)
    r = server.post(path, headers=signed(cb), json={"timeout_seconds": 7200.5})
    assert (r.status_code, r.json()) == (200, {"id": job_id, "state": "WaitingExternal"})
    deadline = job(migrated_db, job_id)["callback_timeout_at"]
    assert before + datetime.timedelta(seconds=7190) < deadline < before + datetime.timedelta(seconds=7210)
    # The default is an hour; zero sets the deadline to now.
    assert server.post(path, headers=signed(cb), json={}).status_code == 200
    deadline = job(migrated_db, job_id)["callback_timeout_at"]
    assert before + datetime.timedelta(seconds=3590) < deadline < before + datetime.timedelta(seconds=3610)
    assert server.post(path, headers=signed(cb), json={"timeout_seconds": 0}).status_code == 200
    for bad in (-1, -0.0):
        r = server.post(path, headers=signed(cb), json={"timeout_seconds": bad})
        assert (r.status_code, r.json()) == (
            400, {"error": "validation error: timeout_seconds must be a finite, non-negative number"})
    r = server.post(path, headers=signed(cb), data='{"timeout_seconds":null}')
    assert r.status_code == 422 and r.text.startswith("Failed to deserialize the JSON body into the target type")
    assert job(migrated_db, job_id)["state"] == "waiting_external"


def test_a_running_attempt_takes_no_heartbeat(server, migrated_db, engine):
    prepare(migrated_db, engine)
    _, cb = waiting_job(migrated_db, engine, state="running")
    r = server.post(f"/api/callbacks/{cb}/heartbeat", headers=signed(cb), json={})
    assert (r.status_code, r.json()) == (404, {"error": f"callback not found: {cb}"})


def test_an_upper_case_id_needs_its_own_signature(server, migrated_db):
    prepare(migrated_db, "canonical")
    job_id, cb = waiting_job(migrated_db, "canonical")
    upper = cb.upper()
    r = server.post(f"/api/callbacks/{upper}/complete", headers={**JSON, "X-Qel-Signature": sign(cb)}, json={})
    assert (r.status_code, r.json()) == (401, {"error": "invalid callback signature"})
    r = server.post(f"/api/callbacks/{upper}/complete", headers=signed(upper), json={})
    assert (r.status_code, r.json()) == (200, {"id": job_id, "state": "Completed"})


def test_a_signature_header_beyond_ascii_reaches_the_check(server, migrated_db):
    """The transport hands the signature header's bytes over as sent. Every
    other refusal, and the order of the checks, is held by the handler
    tests (qel-ui/tests/callback_handlers_test.cpp)."""
    prepare(migrated_db, "canonical")
    job_id, cb = waiting_job(migrated_db, "canonical")
    headers = {"Content-Type": b"application/json", "X-Qel-Signature": (sign(cb)[:63] + "é").encode()}
    r = server.post(f"/api/callbacks/{cb}/complete", headers=headers, json={})
    assert (r.status_code, r.json()) == (401, {"error": "invalid X-Qel-Signature header"})
    assert job(migrated_db, job_id)["state"] == "waiting_external"


def test_serve_without_a_key_refuses_every_callback(start_server, migrated_db):
    s = serve(start_server, migrated_db)
    cb = str(uuid.uuid4())
    assert s.post(f"/api/callbacks/{cb}/complete", json={}).json() == {"error": "missing X-Qel-Signature header"}
    r = s.post(f"/api/callbacks/{cb}/complete", headers=signed(cb), json={})
    assert (r.status_code, r.json()) == (401, {"error": "invalid callback signature"})


def test_receiver_routes_prefix_and_unsigned_mode(start_server, migrated_db):
    prepare(migrated_db, "canonical")
    r = receiver(start_server, migrated_db, "--allow-unsigned", "--path-prefix", " hooks/ ")
    assert "QEL callback receiver listening on http://127.0.0.1:" in r.output()
    assert "(UNSIGNED \u2014 only safe on a trusted network)" in r.output()
    job_id, cb = waiting_job(migrated_db, "canonical")
    assert r.post(f"/api/callbacks/{cb}/complete", json={}).status_code == 404
    ok = r.post(f"/hooks/{cb}/complete", headers={"X-Qel-Signature": "anything"}, json={})
    assert (ok.status_code, ok.json()) == (200, {"id": job_id, "state": "Completed"})
    assert r.get("/api/stats").status_code == 404
    assert r.get("/").status_code == 404
    assert r.get(f"/hooks/{cb}/complete").status_code == 405
    root = receiver(start_server, migrated_db, "--allow-unsigned", "--path-prefix", "/")
    _, cb2 = waiting_job(migrated_db, "canonical")
    assert root.post(f"/{cb2}/fail", json={"error": "e"}).status_code == 200


def test_receiver_with_a_key_logs_at_info(start_server, migrated_db):
    r = receiver(start_server, migrated_db, env={"QEL_CALLBACK_HMAC_SECRET": KEY_HEX})
    assert " INFO qel: QEL callback receiver listening on http://127.0.0.1:" in r.output()
    assert KEY_HEX not in r.output()


SECRET_REASON_HEX = "callback secret must be valid hex"
SECRET_REASON_LEN = "callback secret must be exactly 32 bytes (64 hex characters)"


@pytest.mark.parametrize("args,env,message", [
    ([], {}, "a callback signing secret is required by default; pass --callback-hmac-secret <hex32> or, for a "
             "trusted-network deployment, --allow-unsigned"),
    (["--allow-unsigned"], {"QEL_CALLBACK_HMAC_SECRET": KEY_HEX},
     "--callback-hmac-secret and --allow-unsigned are mutually exclusive"),
    (["--callback-hmac-secret", KEY_HEX], {"QEL_CALLBACK_ALLOW_UNSIGNED": "true"},
     "--callback-hmac-secret and --allow-unsigned are mutually exclusive"),
    (["--callback-hmac-secret", KEY_HEX[:63]], {}, "invalid callback secret: " + SECRET_REASON_HEX),
    (["--callback-hmac-secret", KEY_HEX[:62]], {}, "invalid callback secret: " + SECRET_REASON_LEN),
    (["--callback-hmac-secret", KEY_HEX[:63] + "g"], {}, "invalid callback secret: " + SECRET_REASON_HEX),
    (["--callback-hmac-secret", ""], {}, "invalid callback secret: " + SECRET_REASON_LEN),
])
def test_receiver_key_checks_come_before_the_database(args, env, message):
    r = run_qel("callbacks", "serve", *args, env=env)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.endswith(f'Error: "{message}"\n'), r.stderr
    assert KEY_HEX[:60] not in r.stderr


def test_an_upper_case_key_is_accepted(start_server, migrated_db):
    serve(start_server, migrated_db, "--callback-hmac-secret", KEY_HEX.upper())


def test_serve_reports_the_database_error_before_a_bad_key():
    r = run_qel("--database-url", "postgresql://nobody@/nothing?host=/nonexistent", "serve",
                "--callback-hmac-secret", "zz")
    assert r.returncode == 1 and "invalid callback secret" not in r.stderr and r.stderr.startswith("Error: ")


def test_receiver_refuses_a_read_only_database(migrated_db):
    with migrated_db.connect() as conn:
        conn.execute(f"ALTER DATABASE {migrated_db.name} SET default_transaction_read_only = on")
    r = run_qel("--database-url", migrated_db.url, "callbacks", "serve", "--allow-unsigned", "--port", "0")
    assert (r.returncode, r.stderr) == (1, "Error: ReadOnlyDatabase\n")


def test_flag_variables_take_only_true_or_false(migrated_db):
    r = run_qel("--database-url", migrated_db.url, "serve", env={"QEL_READ_ONLY": "yes"})
    assert r.returncode == 2
    r = run_qel("--database-url", migrated_db.url, "callbacks", "serve", env={"QEL_CALLBACK_ALLOW_UNSIGNED": "1"})
    assert r.returncode == 2


def test_one_callback_id_on_two_live_attempts_changes_nothing(server, migrated_db):
    # Queue storage has no unique index on a lease's callback id.
    prepare(migrated_db, "queue_storage")
    first, cb = waiting_job(migrated_db, "queue_storage")
    second, _ = waiting_job(migrated_db, "queue_storage", callback_id=cb)
    conflict = {"error": f"callback id {cb} matches more than one attempt"}
    for action, body in [("complete", {}), ("fail", {"error": "e"}), ("heartbeat", {"timeout_seconds": 5})]:
        before = [job(migrated_db, j)["callback_timeout_at"] for j in (first, second)]
        r = server.post(f"/api/callbacks/{cb}/{action}", headers=signed(cb), json=body)
        assert (r.status_code, r.json()) == (409, conflict), action
        assert [job(migrated_db, j)["state"] for j in (first, second)] == ["waiting_external"] * 2
        assert [job(migrated_db, j)["callback_timeout_at"] for j in (first, second)] == before

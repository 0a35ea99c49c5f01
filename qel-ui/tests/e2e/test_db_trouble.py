"""Database trouble never starves `qel serve`: while another session holds
locks on the queue's tables, requests that need them are stopped by the lock
timeout, requests that cannot get a database connection are answered 503
when the acquire timeout passes, what needs no database answers at once, the
cached statistics keep answering their last value, and everything recovers
without a restart once the locks go. Timings are checked only with generous
upper bounds: this is a liveness check, not a speed test."""
import concurrent.futures
import time

from admin_rows import engine_db, insert_jobs  # noqa: F401
from conftest import serve

BUSY = {"error": "database busy: lock wait timed out"}
UNAVAILABLE = {"error": "database unavailable"}
ACQUIRE_TIMEOUT = 2
LOCK_TIMEOUT = 8


def lock_every_table(db):
    """A session holding every table of the queue's schemas, as a long DDL or a stuck migration would."""
    conn = db.connect()
    conn.execute("BEGIN")
    tables = conn.execute("SELECT format('%I.%I', schemaname, tablename) FROM pg_tables "
                          "WHERE schemaname IN ('qel', 'qel_admin')").fetchall()
    for (table,) in tables:
        conn.execute(f"LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE")
    return conn


def timed_get(server, path):
    started = time.monotonic()
    r = server.get(path)
    return r.status_code, r.json(), time.monotonic() - started


def test_locked_tables_answer_errors_in_time_and_the_server_recovers(start_server, engine_db):
    insert_jobs(engine_db, 3)
    s = serve(start_server, engine_db, "--pool-max", "2", "--pool-acquire-timeout", str(ACQUIRE_TIMEOUT),
              "--lock-timeout", f"{LOCK_TIMEOUT}s", "--statement-timeout", "20s", "--cache-ttl", "1")
    stats = s.get("/api/stats")
    assert stats.status_code == 200
    jobs = s.get("/api/jobs").json()

    locker = lock_every_table(engine_db)
    try:
        time.sleep(1.5)  # the cached statistics expire
        with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
            blocked = [pool.submit(timed_get, s, "/api/jobs") for _ in range(8)]
            time.sleep(0.3)
            stale = [pool.submit(timed_get, s, "/api/stats") for _ in range(3)]
            started = time.monotonic()
            capabilities = s.get("/api/capabilities")
            assert capabilities.status_code == 200 and time.monotonic() - started < ACQUIRE_TIMEOUT
            answers = [f.result() for f in blocked]
            stale_answers = [f.result() for f in stale]
        # Two requests get a database thread and wait for the lock until the
        # lock timeout stops them; the others cannot get a thread and are
        # answered when the acquire timeout passes, not when a thread frees.
        assert {(status, tuple(body.items())) for status, body, _ in answers} <= {
            (503, tuple(BUSY.items())), (503, tuple(UNAVAILABLE.items()))}, answers
        unavailable = [elapsed for _, body, elapsed in answers if body == UNAVAILABLE]
        assert len(unavailable) >= 5, answers
        assert max(unavailable) < LOCK_TIMEOUT - 1, answers
        assert [body for _, body, _ in answers].count(BUSY) >= 1, answers
        # The statistics answer their last value throughout.
        for status, body, _ in stale_answers:
            assert (status, body) == (200, stats.json())
        assert s.get("/api/stats").json() == stats.json()
    finally:
        locker.execute("ROLLBACK")
        locker.close()

    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        r = s.get("/api/jobs")
        if r.status_code == 200:
            break
        time.sleep(0.2)
    assert (r.status_code, r.json()) == (200, jobs)
    assert s.get("/api/stats").status_code == 200
    log = s.output()
    assert "cache stats served its last value" in log
    assert "SELECT" not in log and "LOCK" not in log


def test_a_statement_stopped_by_its_timeout_answers_503_without_sql(start_server, migrated_db):
    # The limits from the environment; no lock timeout, so that the
    # statement timeout is what stops the wait.
    s = serve(start_server, migrated_db, env={"QEL_STATEMENT_TIMEOUT": "1s", "QEL_LOCK_TIMEOUT": "0s"})
    assert s.get("/api/jobs").status_code == 200
    locker = lock_every_table(migrated_db)
    try:
        status, body, elapsed = timed_get(s, "/api/jobs")
        assert (status, body) == (503, {"error": "database busy: statement timed out"})
        assert elapsed < 10
        assert s.get("/api/capabilities").status_code == 200
    finally:
        locker.execute("ROLLBACK")
        locker.close()
    assert s.get("/api/jobs").status_code == 200
    assert "SELECT" not in s.output()

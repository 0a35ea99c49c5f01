"""`qel job`: listing, dumps, retry and cancel of one job, and failed jobs in bulk, in both engines."""
import json

import psycopg
import pytest

from conftest import run_qel
from engines import claim, engine_db, enter_engine, insert_jobs  # noqa: F401 (engine_db is a fixture)

HEADER = "ID       KIND                      QUEUE      STATE      ATT   MAX  \n"


def row(id_, kind, queue, state, att, max_):
    return f"{id_:<8} {kind:<25} {queue:<10} {state:<10} {att:<5} {max_:<5}\n"


def job(db, *args):
    return run_qel("--database-url", db.url, "job", *args)


def test_list_shows_the_newest_jobs_first(engine_db):
    ids = insert_jobs(engine_db, 3)
    r = job(engine_db, "list", "--queue", "q", "--limit", "2")
    assert len(HEADER) == 69
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (HEADER + row(ids[2], "k", "q", "available", 0, 25) + row(ids[1], "k", "q", "available", 0, 25)
                        + "\n2 jobs listed.\n")


def test_list_of_one_job_a_long_kind_and_a_wide_state(engine_db):
    insert_jobs(engine_db, 1, kind="a_kind_that_is_longer_than_25", queue="other")
    r = job(engine_db, "list")
    line = r.stdout.splitlines()[1]
    assert " a_kind_that_is_longer_than_25 other      available  0     25   " in line
    assert r.stdout.endswith("\n\n1 jobs listed.\n")


def test_list_filters_and_limits(engine_db):
    ids = insert_jobs(engine_db, 3)
    running, _ = claim(engine_db, engine_db.engine)
    r = job(engine_db, "list", "--state", "running")
    assert r.stdout == HEADER + row(running, "k", "q", "running", 1, 25) + "\n1 jobs listed.\n"
    # A limit of 0 is no rows in the canonical engine and one row in queue storage.
    r = job(engine_db, "list", "--limit", "0")
    assert r.returncode == 0
    if engine_db.engine == "canonical":
        assert r.stdout == "No jobs found.\n"
    else:
        assert r.stdout == HEADER + row(ids[2], "k", "q", "available", 0, 25) + "\n1 jobs listed.\n"
    # A negative limit never reaches the database as an error.
    r = job(engine_db, "list", "--limit", "-5")
    assert (r.returncode, r.stderr) == (0, "")


def test_list_limits_are_capped_at_a_thousand(engine_db):
    insert_jobs(engine_db, 1005)
    r = job(engine_db, "list", "--limit", "5000")
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("\n1000 jobs listed.\n")


@pytest.mark.parametrize("args, status, stdout, stderr", [
    (["list"], 0, "No jobs found.\n", ""),
    (["list", "--state", "FAILED"], 1, "", "unknown job state: FAILED\n"),
    (["list", "--state", "failed"], 0, "No jobs found.\n", ""),
    (["dump", "999"], 1, "", "Error: JobNotFound { id: 999 }\n"),
    (["dump-run", "999"], 1, "", "Error: JobNotFound { id: 999 }\n"),
    (["retry", "999"], 1, "", "Error: JobNotFound { id: 999 }\n"),
    (["cancel", "999"], 1, "", "Error: JobNotFound { id: 999 }\n"),
    (["retry-failed", "--kind", "K"], 0, "Retried 0 failed jobs\n", ""),
    (["retry-failed", "--queue", "Q"], 0, "Retried 0 failed jobs\n", ""),
    (["discard", "--kind", "K"], 0, "Discarded 0 failed jobs of kind 'K'\n", ""),
])
def test_contract_on_an_empty_database(engine_db, args, status, stdout, stderr):
    r = job(engine_db, *args)
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout, stderr)


@pytest.mark.parametrize("args", [
    ["job"], ["job", "dump"], ["job", "dump", "x"], ["job", "dump-run", "1", "--attempt", "40000"],
    ["job", "retry-failed"], ["job", "retry-failed", "--kind", "a", "--queue", "b"], ["job", "discard"],
    ["job", "list", "--limit", "many"], ["job", "cancel", "99999999999999999999"],
])
def test_rejected_command_lines(args):
    r = run_qel(*args)
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert r.stdout == ""


def test_dump_of_a_new_job(engine_db):
    (id_,) = insert_jobs(engine_db, 1)
    r = job(engine_db, "dump", str(id_))
    assert r.returncode == 0, r.stderr
    dump = json.loads(r.stdout)
    assert list(dump) == ["job", "summary", "timeline"]
    assert list(dump["summary"]) == ["original_priority", "can_retry", "can_cancel", "error_count", "latest_error"]
    assert dump["summary"] == {"original_priority": 2, "can_retry": False, "can_cancel": True, "error_count": 0,
                               "latest_error": None}
    assert [(e["label"], e["state"]) for e in dump["timeline"]] == [("Created", None)]
    assert list(dump["timeline"][0]) == ["timestamp", "label", "state", "detail", "is_error"]
    assert dump["job"]["id"] == id_
    assert r.stdout.startswith('{\n  "job": {\n    "id": ')


def test_dump_run_of_a_new_job_and_its_refusals(engine_db):
    (id_,) = insert_jobs(engine_db, 1)
    r = job(engine_db, "dump-run", str(id_))
    assert r.returncode == 0, r.stderr
    dump = json.loads(r.stdout)
    assert (dump["source"], dump["selected_attempt"], dump["error"], dump["terminal"]) == (
        "current_job_row", 0, None, None)
    assert dump["notes"] == ["Job has not been claimed yet; attempt 0 is the pre-run snapshot."]
    for attempt, error in [
            ("-1", 'Validation("attempt must be >= 0")'),
            ("2", f'Validation("attempt 2 is not present in the recorded error history for job {id_}")')]:
        r = job(engine_db, "dump-run", str(id_), "--attempt", attempt)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"Error: {error}\n")


def test_cancel_tells_the_worker_of_a_running_job_once(engine_db):
    insert_jobs(engine_db, 2)
    id_, run_lease = claim(engine_db, engine_db.engine)
    heard = []
    with psycopg.connect(engine_db.url, autocommit=True) as listener:
        listener.add_notify_handler(heard.append)
        listener.execute('LISTEN "qel:cancel"')
        r = job(engine_db, "cancel", str(id_))
        assert (r.returncode, r.stdout, r.stderr) == (0, f"Cancelled job {id_}\n", "")
        listener.execute("SELECT 1")
    payloads = [n.payload for n in heard]
    assert payloads == [json.dumps({"job_id": id_, "run_lease": run_lease}, separators=(",", ":"))]
    assert engine_db.scalar("SELECT state::text FROM qel.jobs WHERE id = %s", (id_,)) == "cancelled"
    # Ended jobs are not cancelled again, and a cancelled job can be retried once.
    r = job(engine_db, "cancel", str(id_))
    assert (r.returncode, r.stderr) == (1, f"Error: JobNotFound {{ id: {id_} }}\n")
    r = job(engine_db, "retry", str(id_))
    assert (r.returncode, r.stdout) == (0, f"Retried job {id_}\n")
    assert engine_db.scalar("SELECT state::text || ':' || attempt FROM qel.jobs WHERE id = %s", (id_,)) == "available:0"
    r = job(engine_db, "retry", str(id_))
    assert r.returncode == 1


def test_retry_failed_and_discard(migrated_db):
    enter_engine(migrated_db, "canonical")
    insert_jobs(migrated_db, 3)
    insert_jobs(migrated_db, 1, queue="other")
    with migrated_db.connect() as conn:
        conn.execute("UPDATE qel.jobs_hot SET state = 'failed', attempt = 1, finalized_at = now(), "
                     "callback_id = gen_random_uuid()")
    r = job(migrated_db, "retry-failed", "--queue", "q")
    assert (r.returncode, r.stdout) == (0, "Retried 3 failed jobs\n")
    # A late callback of the failed attempt cannot complete the new one.
    assert migrated_db.scalar("SELECT count(*) FROM qel.jobs WHERE queue = 'q' AND state = 'available' "
                              "AND callback_id IS NULL AND attempt = 0") == 3
    r = job(migrated_db, "discard", "--kind", "k")
    assert (r.returncode, r.stdout) == (0, "Discarded 1 failed jobs of kind 'k'\n")
    assert migrated_db.scalar("SELECT count(*) FROM qel.jobs") == 3

"""`qel queue`: pause, resume, drain and the statistics table, in both engines."""
import json

import psycopg
import pytest

from conftest import run_qel
from engines import claim, engine_db, insert_jobs  # noqa: F401 (engine_db is a fixture)

HEADER = ("QUEUE           AVAIL      RUNNING    FAILED     COMPLETED/1H    LAG(s)     PAUSED  \n")


def queue(db, *args):
    return run_qel("--database-url", db.url, "queue", *args)


def test_stats_of_an_empty_database(engine_db):
    r = queue(engine_db, "stats")
    assert (r.returncode, r.stdout, r.stderr) == (0, "No queues found.\n", "")


def test_pause_resume_and_stats(engine_db):
    r = queue(engine_db, "pause", "mail")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Paused queue 'mail'\n", "")
    assert engine_db.scalar("SELECT paused_by FROM qel.queue_meta WHERE queue = 'mail'") == "cli"
    r = queue(engine_db, "stats")
    assert r.stdout == HEADER + f"{'mail':<15} {'0':<10} {'0':<10} {'0':<10} {'0':<15} {'-':<10} {'yes':<8}\n"
    r = queue(engine_db, "resume", "mail")
    assert (r.returncode, r.stdout) == (0, "Resumed queue 'mail'\n")
    r = queue(engine_db, "resume", "never-paused")
    assert (r.returncode, r.stdout) == (0, "Resumed queue 'never-paused'\n")
    assert engine_db.scalar("SELECT count(*) FROM qel.queue_meta WHERE queue = 'never-paused'") == 0
    assert queue(engine_db, "stats").stdout.endswith(" no      \n")


def test_stats_counts_and_lag(engine_db):
    insert_jobs(engine_db, 3)
    claim(engine_db, engine_db.engine)
    if engine_db.engine == "canonical":
        # The canonical counts come from the admin cache, which maintenance refreshes.
        with engine_db.connect() as conn:
            conn.execute("SELECT qel.refresh_admin_metadata()")
    r = queue(engine_db, "stats")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines(keepends=True)
    assert lines[0] == HEADER
    fields = lines[1].split()
    assert fields[:5] == ["q", "2", "1", "0", "0"]
    assert float(fields[5]) >= 1.0 and len(fields[5].split(".")[1]) == 1
    assert fields[6] == "no"


def test_drain_cancels_pending_jobs_and_leaves_running_ones(engine_db):
    ids = insert_jobs(engine_db, 3)
    insert_jobs(engine_db, 1, state="scheduled")
    insert_jobs(engine_db, 1, queue="other")
    running, _ = claim(engine_db, engine_db.engine)
    heard = []
    with psycopg.connect(engine_db.url, autocommit=True) as listener:
        listener.add_notify_handler(heard.append)
        listener.execute('LISTEN "qel:cancel"')
        r = queue(engine_db, "drain", "q")
        listener.execute("SELECT 1")
    assert heard == []
    assert (r.returncode, r.stdout, r.stderr) == (0, "Drained 3 jobs from queue 'q'\n", "")
    assert engine_db.scalar("SELECT state::text FROM qel.jobs WHERE id = %s", (running,)) == "running"
    assert engine_db.scalar("SELECT count(*) FROM qel.jobs WHERE queue = 'q' AND state = 'cancelled'") == 3
    assert engine_db.scalar("SELECT count(*) FROM qel.jobs WHERE queue = 'other' AND state = 'available'") == 1
    r = queue(engine_db, "drain", "nobody")
    assert (r.returncode, r.stdout) == (0, "Drained 0 jobs from queue 'nobody'\n")


@pytest.mark.parametrize("args", [["queue"], ["queue", "pause"], ["queue", "drain"], ["queue", "stats", "x"],
                                  ["queue", "bogus"]])
def test_rejected_command_lines(args):
    r = run_qel(*args)
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert r.stdout == ""


@pytest.mark.parametrize("args, about", [
    (["queue", "--help"], "Queue management"),
    (["queue", "drain", "--help"], "Drain a queue (cancel all pending jobs)"),
    (["job", "--help"], "Job management"),
    (["job", "dump-run", "--help"], "Dump one attempt as a detailed JSON inspection snapshot"),
    (["job", "retry-failed", "--help"], "Retry all failed jobs by kind or queue"),
])
def test_help_texts(args, about):
    r = run_qel(*args)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(about + "\n")


def test_missing_url():
    r = run_qel("queue", "stats")
    assert r.returncode == 1
    assert "DATABASE_URL is required" in r.stderr

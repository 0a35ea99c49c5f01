"""`--json` on the commands that print a table: the same rows, one JSON object per line, read back by jq."""
import json
import subprocess

import pytest

from conftest import run_qel
from engines import claim, engine_db, insert_jobs  # noqa: F401 (engine_db is a fixture)
from test_dlq import dead, qs_db  # noqa: F401 (qs_db is a fixture)

JOB_MEMBERS = ["id", "kind", "queue", "args", "state", "priority", "attempt", "run_lease", "max_attempts", "run_at",
               "heartbeat_at", "deadline_at", "attempted_at", "finalized_at", "created_at", "errors", "metadata",
               "tags", "unique_key", "unique_states", "callback_id", "callback_timeout_at", "callback_filter",
               "callback_on_complete", "callback_on_fail", "callback_transform", "progress"]
CRON_MEMBERS = ["name", "cron_expr", "timezone", "kind", "queue", "args", "priority", "max_attempts", "tags",
                "metadata", "missed_fire_policy", "last_enqueued_at", "created_at", "updated_at", "paused_at",
                "paused_by", "next_fire_at"]


def json_lines(db, *args):
    """Runs the command with --json; checks the lines and returns jq's reading of every row."""
    r = run_qel("--database-url", db.url, *args, "--json", env={"NO_COLOR": ""})
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert "\x1b[" not in r.stdout
    assert r.stdout == "" or r.stdout.endswith("\n")
    lines = r.stdout.splitlines()
    for line in lines:
        assert line.startswith("{") and line.endswith("}"), line
    jq = subprocess.run(["jq", "-c", "."], input=r.stdout, capture_output=True, text=True, timeout=30)
    assert (jq.returncode, jq.stderr) == (0, "")
    rows = [json.loads(line) for line in jq.stdout.splitlines()]
    assert len(rows) == len(lines)
    return rows


def test_job_list_rows_as_the_table_has_them(engine_db):
    ids = insert_jobs(engine_db, 3)
    running, _ = claim(engine_db, engine_db.engine)
    rows = json_lines(engine_db, "job", "list")
    assert [r["id"] for r in rows] == list(reversed(ids))
    assert all(list(r) == JOB_MEMBERS for r in rows)
    by_id = {r["id"]: r for r in rows}
    assert (by_id[running]["state"], by_id[running]["attempt"]) == ("running", 1)
    assert by_id[ids[2]]["attempted_at"] is None and by_id[ids[2]]["max_attempts"] == 25
    # The filters and the limit are those of the table.
    assert [r["id"] for r in json_lines(engine_db, "job", "list", "--state", "running")] == [running]
    assert len(json_lines(engine_db, "job", "list", "--limit", "2")) == 2
    # No rows: nothing at all, not the table's "No jobs found."
    assert json_lines(engine_db, "job", "list", "--queue", "none") == []


def test_job_list_reads_a_thousand_rows(engine_db):
    insert_jobs(engine_db, 1005)
    rows = json_lines(engine_db, "job", "list", "--limit", "5000")
    assert len(rows) == 1000 and len({r["id"] for r in rows}) == 1000


def test_queue_stats_rows(engine_db):
    insert_jobs(engine_db, 2)
    insert_jobs(engine_db, 1, queue="other")
    r = run_qel("--database-url", engine_db.url, "queue", "pause", "other")
    assert r.returncode == 0, r.stderr
    rows = json_lines(engine_db, "queue", "stats")
    table = run_qel("--database-url", engine_db.url, "queue", "stats").stdout.splitlines()[1:]
    assert [r["queue"] for r in rows] == [line.split()[0] for line in table]
    other = next(r for r in rows if r["queue"] == "other")
    assert (other["paused"], type(other["available"]), "lag_seconds" in other) == (True, int, True)
    assert len({tuple(r) for r in rows}) == 1  # every row has the same members in the same order


def test_dlq_list_and_depth_rows(qs_db):
    dead(qs_db, 11, "2024-05-01 12:00:00+00", reason="r" * 40)
    dead(qs_db, 12, "2024-05-02 12:00:00+00", queue="other")
    rows = json_lines(qs_db, "dlq", "list")
    assert [(r["id"], r["queue"]) for r in rows] == [(12, "other"), (11, "mail")]
    assert rows[1]["dlq_reason"] == "r" * 40  # whole, not shortened as in the table
    assert rows[1]["dlq_at"] == "2024-05-01T12:00:00Z"
    assert list(rows[0]) == list(rows[1])
    assert json_lines(qs_db, "dlq", "list", "--queue", "none") == []
    assert json_lines(qs_db, "dlq", "depth") == [{"queue": None, "count": 2}, {"queue": "mail", "count": 1},
                                                 {"queue": "other", "count": 1}]
    assert json_lines(qs_db, "dlq", "depth", "--queue", "mail") == [{"queue": "mail", "count": 1}]


def test_cron_list_rows(migrated_db):
    with migrated_db.connect() as conn:
        conn.execute("INSERT INTO qel.cron_jobs (name, cron_expr, timezone, kind, queue, tags) VALUES "
                     "('nightly', '0 2 * * *', 'Europe/Berlin', 'report', 'default', ARRAY['a']), "
                     "('never', '0 0 30 2 *', 'UTC', 'k', 'q', '{}')")
    rows = json_lines(migrated_db, "cron", "list")
    assert [r["name"] for r in rows] == ["never", "nightly"]
    assert all(list(r) == CRON_MEMBERS for r in rows)
    assert (rows[0]["next_fire_at"], rows[0]["paused_at"], rows[1]["tags"]) == (None, None, ["a"])
    assert rows[1]["next_fire_at"].endswith("Z")


def test_batch_ops_list_rows(migrated_db):
    for queue in ("a", "b"):
        r = run_qel("--database-url", migrated_db.url, "batch-ops", "submit", "--op-kind", "move_queue",
                    "--spec", '{"queue":"c"}', "--filter", json.dumps({"queue": queue}))
        assert r.returncode == 0, r.stderr
    pretty = json.loads(run_qel("--database-url", migrated_db.url, "batch-ops", "list").stdout)
    assert json_lines(migrated_db, "batch-ops", "list") == pretty
    assert len(json_lines(migrated_db, "batch-ops", "list", "--limit", "1")) == 1
    assert json_lines(migrated_db, "batch-ops", "list", "--state", "completed") == []

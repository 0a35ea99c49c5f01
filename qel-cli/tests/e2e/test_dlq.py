"""`qel dlq`: list, count, retry, move into and purge the dead-letter queue."""
import re

import pytest

from conftest import run_qel

ENGINE = 'Error: Validation("DLQ APIs currently require an active queue_storage backend")\n'
RETRY_FILTER = ('Error: Validation("bulk_retry_from_dlq requires at least one of kind, queue, or tag '
                '(or allow_all=true)")\n')
PURGE_FILTER = 'Error: Validation("purge_dlq requires at least one of kind, queue, or tag (or allow_all=true)")\n'
MOVE_FILTER = 'Error: Validation("bulk_move_failed_to_dlq requires at least one of kind or queue (or allow_all=true)")\n'
HEADER = "ID" + " " * 7 + "KIND" + " " * 22 + "QUEUE" + " " * 6 + "REASON" + " " * 25 + "DLQ_AT" + " " * 19 + "\n"


def qel(db, *args):
    return run_qel("--database-url", db.url, "dlq", *args)


@pytest.fixture
def qs_db(migrated_db):
    assert migrated_db.scalar("SELECT qel.storage_auto_finalize_if_fresh('qel')") is True
    return migrated_db


def failed_jobs(db, ids, kind="send_email", queue="mail"):
    """Failed terminal rows in queue storage, as a worker's last failure leaves them."""
    with db.connect() as conn:
        conn.execute(
            "INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, args, state, priority, "
            "attempt, run_lease, max_attempts, lane_seq, enqueue_shard, run_at, attempted_at, finalized_at, "
            "created_at, payload) SELECT 0, 0, i, %s, %s, '{}', 'failed', 2, 3, 3, 3, -i, 0, now(), now(), now(), "
            "now(), '{\"errors\":[{\"error\":\"boom\"}],\"progress\":{\"pct\":50}}' FROM unnest(%s::bigint[]) AS i",
            (kind, queue, list(ids)))


def dead(db, job_id, dlq_at, reason="manual", kind="send_email", queue="mail"):
    with db.connect() as conn:
        conn.execute(
            "INSERT INTO qel.dlq_entries (job_id, kind, queue, priority, dlq_reason, dlq_at, original_run_lease) "
            "VALUES (%s, %s, %s, 2, %s, %s, 1)", (job_id, kind, queue, reason, dlq_at))


def row(job_id, kind, queue, reason, dlq_at):
    return f"{job_id:<8} {kind:<25} {queue:<10} {reason:<30} {dlq_at:<25}\n"


@pytest.mark.parametrize("args, stderr", [
    (["list"], ENGINE),
    (["depth"], ENGINE),
    (["depth", "--queue", "mail"], ENGINE),
    (["retry", "1"], ENGINE),
    (["retry-bulk", "--tag", "t"], ENGINE),
    (["move", "--all"], ENGINE),
    (["purge", "--kind", ""], ENGINE),
    # The filter guards come before the engine check.
    (["retry-bulk"], RETRY_FILTER),
    (["purge"], PURGE_FILTER),
    (["move", "--reason", "x"], MOVE_FILTER),
])
def test_canonical_engine_refuses(migrated_db, args, stderr):
    r = qel(migrated_db, *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", stderr)


def test_list_prints_the_table_and_pages_with_its_hint(qs_db):
    dead(qs_db, 1, "2024-05-01T12:00:00Z", reason="r" * 30)
    dead(qs_db, 2, "2024-05-01T12:00:00.25Z", reason="s" * 31, kind="k" * 30)
    dead(qs_db, 3, "2024-05-01T12:00:00.25Z", reason="\u00e9" * 31, queue="a-long-queue-name")
    dead(qs_db, 4, "2024-04-30T23:59:59.000001Z")
    r = qel(qs_db, "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        HEADER
        + row(3, "send_email", "a-long-queue-name", "\u00e9" * 27 + "...", "2024-05-01 12:00:00.250 UTC")
        + row(2, "k" * 30, "mail", "s" * 27 + "...", "2024-05-01 12:00:00.250 UTC")
        + row(1, "send_email", "mail", "r" * 30, "2024-05-01 12:00:00 UTC")
        + row(4, "send_email", "mail", "manual", "2024-04-30 23:59:59.000001 UTC")
        + "\n4 rows.\nNext page: --before-id 4 --before-dlq-at 2024-04-30 23:59:59.000001 UTC\n")
    assert len(HEADER) == 103

    first = qel(qs_db, "list", "--limit", "1")
    assert first.stdout.endswith("\n1 rows.\nNext page: --before-id 3 --before-dlq-at 2024-05-01 12:00:00.250 UTC\n")
    hint = re.search(r"--before-id (\d+) --before-dlq-at (.+)\n$", first.stdout)
    page = qel(qs_db, "list", "--limit", "2", "--before-id", hint.group(1), "--before-dlq-at", hint.group(2))
    assert page.returncode == 0, page.stderr
    assert [line.split()[0] for line in page.stdout.splitlines()[1:3]] == ["2", "1"]
    for when in ["2024-05-01T14:00:00.25+02:00", "2024-05-01t12:00:00.250z", "2024-05-01 12:00:00.25  utc"]:
        r = qel(qs_db, "list", "--before-dlq-at", when)
        assert [line.split()[0] for line in r.stdout.splitlines()[1:3]] == ["1", "4"], when

    assert qel(qs_db, "list", "--kind", "k" * 30).stdout.startswith(HEADER + row(2, "k" * 30, "mail", "s" * 27 + "...",
                                                                                  "2024-05-01 12:00:00.250 UTC"))


@pytest.mark.parametrize("args", [[], ["--limit", "0"], ["--limit", "-5"], ["--queue", "nowhere"],
                                  ["--before-id", "1"]])
def test_list_without_rows_prints_one_line(qs_db, args):
    if args:
        dead(qs_db, 1, "2024-05-01T12:00:00Z")
    r = qel(qs_db, "list", *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, "DLQ is empty (no matching rows).\n", "")


def test_list_shows_at_most_a_thousand_rows(qs_db):
    with qs_db.connect() as conn:
        conn.execute("INSERT INTO qel.dlq_entries (job_id, kind, queue, priority, dlq_reason, original_run_lease) "
                     "SELECT i, 'k', 'q', 2, 'manual', 1 FROM generate_series(1, 1001) AS i")
    assert "\n1000 rows.\n" in qel(qs_db, "list", "--limit", "5000").stdout
    assert "\n20 rows.\n" in qel(qs_db, "list").stdout


def test_depth(qs_db):
    assert qel(qs_db, "depth").stdout == "Total: 0\n"
    assert qel(qs_db, "depth", "--queue", "mail").stdout == "mail: 0\n"
    for job_id, queue in [(1, "zeta"), (2, "alpha"), (3, "mail"), (4, "mail")]:
        dead(qs_db, job_id, "2024-05-01T12:00:00Z", queue=queue)
    r = qel(qs_db, "depth")
    assert (r.returncode, r.stdout) == (0, "Total: 4\n  mail: 2\n  alpha: 1\n  zeta: 1\n")
    assert qel(qs_db, "depth", "--queue", "mail").stdout == "mail: 2\n"


def test_move_retry_and_purge(qs_db):
    failed_jobs(qs_db, [11, 12, 13])
    failed_jobs(qs_db, [21, 22], kind="resize", queue="images")
    r = qel(qs_db, "move", "--queue", "mail")
    assert (r.returncode, r.stdout) == (0, "Moved 3 failed jobs into the DLQ.\n")
    r = qel(qs_db, "move", "--all", "--reason", "poison")
    assert (r.returncode, r.stdout) == (0, "Moved 2 failed jobs into the DLQ.\n")
    assert qel(qs_db, "move", "--kind", "resize").stdout == "Moved 0 failed jobs into the DLQ.\n"
    with qs_db.connect() as conn:
        reasons = conn.execute("SELECT job_id, dlq_reason FROM qel.dlq_entries ORDER BY job_id").fetchall()
    assert reasons == [(11, "manual"), (12, "manual"), (13, "manual"), (21, "poison"), (22, "poison")]

    with qs_db.connect() as listener:
        heard = []
        listener.add_notify_handler(lambda n: heard.append(n.channel))
        listener.execute('LISTEN "qel:mail"')
        r = qel(qs_db, "retry", "12")
        assert (r.returncode, r.stdout, r.stderr) == (0, "Retried DLQ job 12 \u2192 job state available\n", "")
        listener.execute("SELECT 1")
        assert heard == ["qel:mail"]
    assert qs_db.scalar("SELECT state::text || '/' || attempt FROM qel.jobs WHERE id = 12") == "available/0"

    r = qel(qs_db, "retry", "12")
    assert (r.returncode, r.stdout) == (0, "No DLQ row with id 12\n")
    assert qel(qs_db, "retry-bulk", "--kind", "nothing").stdout == "Retried 0 DLQ rows.\n"
    assert qel(qs_db, "retry-bulk", "--queue", "images").stdout == "Retried 2 DLQ rows.\n"
    assert qs_db.scalar("SELECT count(*) FROM qel.jobs WHERE id IN (21, 22) AND state = 'available'") == 2
    assert qel(qs_db, "purge", "--tag", "none").stdout == "Purged 0 DLQ rows.\n"
    assert qel(qs_db, "purge", "--all").stdout == "Purged 2 DLQ rows.\n"
    assert qs_db.scalar("SELECT count(*) FROM qel.dlq_entries") == 0
    assert qel(qs_db, "depth").stdout == "Total: 0\n"


@pytest.mark.parametrize("args", [
    ["retry"],
    ["retry", "x"],
    ["retry", "99999999999999999999"],
    ["retry", "0x10"],
    ["retry", " 5"],
    ["list", "--limit", "-9223372036854775809"],
    ["list", "--before-id", "1.5"],
    ["list", "--limit", "ten"],
    ["list", "--before-dlq-at", "2024-05-01T12:00:00"],
    ["list", "--before-dlq-at", "2024-05-01 12:00:00 CET"],
    ["purge", "--unknown"],
])
def test_parser_refusals_exit_2(args):
    r = run_qel("--database-url", "postgresql://nowhere/x", "dlq", *args)
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert r.stdout == ""


def test_help_lists_the_subcommands_in_order():
    out = run_qel("dlq", "--help").stdout
    abouts = ["List rows in the Dead Letter Queue", "Show DLQ depth (total, optionally by queue)",
              "Retry a single DLQ'd job by id", "Retry DLQ rows in bulk matching the filter",
              "Move existing failed terminal rows into the DLQ", "Purge (delete) DLQ rows matching the filter"]
    positions = [out.find(about) for about in abouts]
    assert -1 not in positions and positions == sorted(positions), out
    assert "guard against accidentally wiping the DLQ" in run_qel("dlq", "purge", "--help").stdout

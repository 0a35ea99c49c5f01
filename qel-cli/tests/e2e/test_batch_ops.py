"""`qel batch-ops`: preview, submit, read, cancel and purge durable batch operations."""
import json
import re
import uuid

import pytest

from conftest import run_qel

SPEC = ["--op-kind", "set_priority", "--spec", '{"priority":1}']
MEMBERS = ["id", "op_kind", "filter", "spec", "state", "submitted_by", "submitted_at", "started_at", "finalized_at",
           "cursor", "total_matched", "processed", "skipped", "errored", "last_error", "runner_instance",
           "retention_until", "updated_at"]


def qel(db, *args):
    return run_qel("--database-url", db.url, "batch-ops", *args)


def insert_jobs(db, n, queue="default"):
    with db.connect() as conn:
        conn.execute("INSERT INTO qel.jobs (kind, queue) SELECT 'k', %s FROM generate_series(1, %s)", (queue, n))


def submitted(db, *extra):
    r = qel(db, "submit", *SPEC, "--filter", '{"queue":"default"}', *extra)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_submit_without_a_filter_is_refused_before_the_database(migrated_db):
    r = qel(migrated_db, "submit", *SPEC)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == 'Error: Validation("batch operation requires a filter or allow_all=true")\n'
    assert migrated_db.scalar("SELECT count(*) FROM qel.batch_operations") == 0


def test_submit_records_a_pending_operation(migrated_db):
    r = qel(migrated_db, "submit", *SPEC, "--filter", '{"queue":"default"}', "--submitted-by", "ops")
    assert r.returncode == 0, r.stderr
    op = json.loads(r.stdout)
    assert list(op) == MEMBERS
    assert r.stdout.startswith('{\n  "id": "') and r.stdout.endswith("\n}\n")
    assert op["state"] == "pending" and op["op_kind"] == "set_priority" and op["submitted_by"] == "ops"
    assert op["filter"] == {"kind": None, "queue": "default", "ids": None, "tag": None, "state": None,
                            "created_at_gte": None, "created_at_lt": None}
    assert list(op["filter"]) == ["kind", "queue", "ids", "tag", "state", "created_at_gte", "created_at_lt"]
    assert op["spec"] == {"op_kind": "set_priority", "priority": 1}
    assert uuid.UUID(op["id"]).version == 4
    assert migrated_db.scalar("SELECT state FROM qel.batch_operations WHERE id = %s", (op["id"],)) == "pending"
    # --all accepts an empty filter.
    r = qel(migrated_db, "submit", *SPEC, "--all")
    assert r.returncode == 0, r.stderr
    assert set(json.loads(r.stdout)["filter"].values()) == {None}


def test_preview_counts_and_samples_the_ten_lowest_ids(migrated_db):
    insert_jobs(migrated_db, 25)
    insert_jobs(migrated_db, 2, "other")
    r = qel(migrated_db, "preview", *SPEC, "--filter", '{"queue":"default"}')
    assert r.returncode == 0, r.stderr
    preview = json.loads(r.stdout)
    assert list(preview) == ["total_matched", "sample"]
    assert preview["total_matched"] == 25
    lowest = [row[0] for row in migrated_db.connect().execute(
        "SELECT id FROM qel.jobs WHERE queue = 'default' ORDER BY id LIMIT 10").fetchall()]
    assert [job["id"] for job in preview["sample"]] == lowest
    assert r.stdout.startswith('{\n  "total_matched": 25,\n  "sample": [\n    {\n      "id": ')
    assert migrated_db.scalar("SELECT count(*) FROM qel.batch_operations") == 0
    # An empty filter previews every waiting job; nothing matches prints an empty sample.
    assert json.loads(qel(migrated_db, "preview", *SPEC).stdout)["total_matched"] == 27
    r = qel(migrated_db, "preview", *SPEC, "--filter", '{"ids":[]}')
    assert r.stdout == '{\n  "total_matched": 0,\n  "sample": []\n}\n'


def test_cancel_once_then_refused(migrated_db):
    op = submitted(migrated_db)
    first = qel(migrated_db, "cancel", op["id"])
    assert first.returncode == 0, first.stderr
    assert json.loads(first.stdout)["state"] == "cancelling"
    second = qel(migrated_db, "cancel", op["id"])
    assert (second.returncode, second.stdout) == (1, "")
    assert second.stderr == f'Error: Validation("batch operation cannot be cancelled: {op["id"]}")\n'
    assert migrated_db.scalar("SELECT state FROM qel.batch_operations") == "cancelling"


def test_get_and_list(migrated_db):
    assert qel(migrated_db, "list").stdout == "[]\n"
    op = submitted(migrated_db)
    r = qel(migrated_db, "get", op["id"].upper())
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == op
    second = submitted(migrated_db)
    listed = json.loads(qel(migrated_db, "list").stdout)
    assert [o["id"] for o in listed] == [second["id"], op["id"]]
    assert json.loads(qel(migrated_db, "list", "--state", "pending", "--limit", "1").stdout) == [second]
    assert len(json.loads(qel(migrated_db, "list", "--limit", "-3").stdout)) == 1
    assert qel(migrated_db, "list", "--state", "failed").stdout == "[]\n"
    unknown = "0b7b5e0e-7a43-4f5e-9a55-0c1d2e3f4a5b"
    r = qel(migrated_db, "get", unknown)
    assert (r.returncode, r.stderr) == (1, f'Error: Validation("batch operation not found: {unknown}")\n')


def test_purge(migrated_db):
    with migrated_db.connect() as conn:
        conn.execute("INSERT INTO qel.batch_operations (id, op_kind, filter, spec, state, finalized_at) "
                     "SELECT gen_random_uuid(), 'set_priority', '{}', '{\"op_kind\":\"set_priority\",\"priority\":1}', "
                     "s, '2024-01-01T00:00:00Z' FROM unnest(ARRAY['completed','failed','cancelled','running']) AS s")
    r = qel(migrated_db, "purge", "--before", "2024-01-01T02:00:00+02:00")
    assert (r.returncode, r.stdout) == (0, "Purged 0 batch operations.\n")
    r = qel(migrated_db, "purge", "--before", "2024-01-01 00:00:01Z", "--limit", "0")
    assert (r.returncode, r.stdout) == (0, "Purged 1 batch operations.\n")
    r = qel(migrated_db, "purge", "--before", "2025-01-01T00:00:00Z")
    assert (r.returncode, r.stdout) == (0, "Purged 2 batch operations.\n")
    assert migrated_db.scalar("SELECT state FROM qel.batch_operations") == "running"


@pytest.mark.parametrize("args, stderr", [
    (["list", "--state", "Pending"], 'Error: "unknown batch operation state: Pending"\n'),
    (["preview", "--op-kind", "Move_Queue", "--spec", "{", "--filter", "["],
     'Error: "unknown batch operation kind: Move_Queue"\n'),
    (["preview", "--op-kind", "move_queue", "--spec", '{"priority":1}'],
     'Error: "missing field `queue` at line 1 column 14"\n'),
    # A bad spec is reported before a bad filter.
    (["submit", "--op-kind", "set_priority", "--spec", '{"priority":1,"priority":2}', "--filter", '{"ids":1}'],
     'Error: "duplicate field `priority` at line 1 column 27"\n'),
    (["submit", *SPEC, "--filter", '{"ids":1}'],
     'Error: "invalid type: number `1`, expected a sequence at line 1 column 9"\n'),
    (["submit", "--op-kind", "set_priority", "--spec", '{"priority":9}', "--filter", '{"state":"failed"}'],
     'Error: Validation("priority must be between 1 and 4")\n'),
    (["preview", *SPEC, "--filter", '{"state":"running"}'],
     'Error: Validation("set_priority only supports available or scheduled state filters")\n'),
    (["preview", "--op-kind", "move_queue", "--spec", '{"queue":""}'],
     'Error: Validation("destination queue must be 1..=200 characters")\n'),
])
def test_refusals(migrated_db, args, stderr):
    r = qel(migrated_db, *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", stderr)


@pytest.mark.parametrize("args", [
    ["get", "not-a-uuid"],
    ["cancel", "0b7b5e0e-7a43-4f5e-9a55-0c1d2e3f4a5"],
    ["purge", "--before", "2025-01-31T00:00:00"],
    ["purge"],
    ["list", "--limit", "x"],
    ["list", "--limit", "99999999999999999999"],
    ["purge", "--before", "2025-01-31T00:00:00Z", "--limit", "0x10"],
    ["preview", "--spec", "{}"],
    ["batch-ops"],
])
def test_parser_refusals_exit_2(args):
    r = run_qel("--database-url", "postgresql://nowhere/x", "batch-ops", *args) if args != ["batch-ops"] \
        else run_qel("batch-ops")
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert r.stdout == ""


def test_preview_in_queue_storage_skips_claimed_jobs(migrated_db):
    assert migrated_db.scalar("SELECT qel.storage_auto_finalize_if_fresh('qel')") is True
    insert_jobs(migrated_db, 25)
    with migrated_db.connect() as conn:
        ids = [row[0] for row in conn.execute("SELECT id FROM qel.jobs ORDER BY id").fetchall()]
        # A worker's claim: the lane's cursor is put past the first job
        # directly (set_sequence_next stops at a row no claim has taken).
        conn.execute("SELECT qel.move_sequence_next(seq_name, "
                     "qel.sequence_next_value(seq_name) + 1) FROM qel.queue_claim_heads")
    r = qel(migrated_db, "preview", *SPEC, "--filter", '{"queue":"default"}')
    assert r.returncode == 0, r.stderr
    preview = json.loads(r.stdout)
    assert preview["total_matched"] == 24
    assert [job["id"] for job in preview["sample"]] == ids[1:11]
    assert {job["state"] for job in preview["sample"]} == {"available"}

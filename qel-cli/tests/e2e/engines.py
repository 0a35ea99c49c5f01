"""Databases in either storage engine, and a worker that claims jobs the way each engine's workers do."""
import os

import pytest

ENGINES = ["canonical", "queue_storage"]


def enter_engine(db, engine):
    """Moves a fresh database to queue storage when asked, and loads the worker fixture."""
    with open(os.path.join(os.environ["QEL_SOURCE_DIR"], "qel-model/tests/sql/fixtures/worker.sql")) as f:
        fixture = f.read()
    with db.connect() as conn:
        conn.execute(fixture)
        if engine == "queue_storage":
            assert conn.execute("SELECT qel.storage_auto_finalize_if_fresh('qel')").fetchone()[0] is True


def insert_jobs(db, n, queue="q", kind="k", state="available"):
    """Inserts jobs through qel.jobs; returns their ids in ascending order."""
    with db.connect() as conn:
        rows = conn.execute(
            "INSERT INTO qel.jobs (kind, queue, state, run_at) SELECT %s, %s, %s::qel.job_state, "
            "CASE WHEN %s = 'available' THEN now() - interval '1 second' ELSE now() + interval '1 hour' END "
            "FROM generate_series(1, %s) RETURNING id", (kind, queue, state, state, n)).fetchall()
    return sorted(r[0] for r in rows)


def claim(db, engine, queue="q"):
    """A worker takes the oldest available job of the queue and runs it; returns (id, run_lease)."""
    with db.connect() as conn:
        if engine == "canonical":
            return conn.execute(
                "UPDATE qel.jobs_hot SET state = 'running', attempt = attempt + 1, run_lease = run_lease + 1, "
                "attempted_at = now() WHERE id = (SELECT min(id) FROM qel.jobs_hot WHERE queue = %s "
                "AND state = 'available') RETURNING id, run_lease", (queue,)).fetchone()
        job = conn.execute("SELECT job_id, run_lease FROM qel_test.claim('qel', %s, 1, 30, 0, true)",
                           (queue,)).fetchone()
        conn.execute(
            "INSERT INTO qel.leases (lease_slot, lease_generation, ready_slot, ready_generation, job_id, queue, "
            "state, priority, attempt, run_lease, max_attempts, lane_seq, enqueue_shard, attempted_at) "
            "SELECT 0, 0, ready_slot, ready_generation, job_id, queue, 'running', priority, attempt, run_lease, "
            "max_attempts, lane_seq, enqueue_shard, claimed_at FROM qel.lease_claims WHERE job_id = %s", (job[0],))
        return job


@pytest.fixture(params=ENGINES)
def engine_db(request, migrated_db):
    """A fresh database in each engine in turn, with the worker fixture loaded."""
    enter_engine(migrated_db, request.param)
    migrated_db.engine = request.param
    return migrated_db

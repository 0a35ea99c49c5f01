"""Jobs that wait for a callback, in either storage engine, made the way
worker runtimes make them."""
import subprocess
import tempfile
import uuid

from conftest import SOURCE_DIR

ENGINES = ["canonical", "queue_storage"]
KEY = bytes(range(32))


def sign(callback_id, key=KEY):
    """The keyed BLAKE3 hash of the id text, as b3sum computes it."""
    with tempfile.NamedTemporaryFile() as msg:
        msg.write(callback_id.encode())
        msg.flush()
        r = subprocess.run(["b3sum", "--keyed", "--no-names", msg.name], input=key, capture_output=True, check=True)
    return r.stdout.decode().strip()


def prepare(db, engine):
    with db.connect() as conn:
        conn.execute((SOURCE_DIR / "qel-model/tests/sql/fixtures/worker.sql").read_text())
        if engine == "queue_storage":
            assert conn.execute("SELECT qel.storage_auto_finalize_if_fresh('qel')").fetchone()[0]


def waiting_job(db, engine, queue="q", state="waiting_external", callback_id=None):
    """Inserts a job and lets a worker hold it in `state` with a callback id.
    Returns (job id, callback id)."""
    callback_id = callback_id or str(uuid.uuid4())
    with db.connect() as conn:
        conn.execute("INSERT INTO qel.jobs (kind, queue, state, run_at) VALUES ('k', %s, 'available', "
                     "now() - interval '1 second')", (queue,))
        if engine == "canonical":
            job_id = conn.execute(
                "UPDATE qel.jobs_hot SET state = %s::qel.job_state, attempt = attempt + 1, run_lease = run_lease + 1, "
                "attempted_at = now(), heartbeat_at = now(), deadline_at = now() + interval '5 minutes', "
                "callback_id = %s::uuid, callback_timeout_at = now() + interval '1 hour', progress = '{\"p\":1}' "
                "WHERE id = (SELECT min(id) FROM qel.jobs_hot WHERE queue = %s AND state = 'available') RETURNING id",
                (state, callback_id, queue)).fetchone()[0]
        else:
            job_id = conn.execute("SELECT job_id FROM qel_test.claim('qel', %s, 1, 30.0, 0, true)",
                                  (queue,)).fetchone()[0]
            conn.execute(
                "INSERT INTO qel.leases (lease_slot, lease_generation, ready_slot, ready_generation, job_id, queue, "
                "state, priority, attempt, run_lease, max_attempts, lane_seq, enqueue_shard, attempted_at, "
                "heartbeat_at, deadline_at, callback_id, callback_timeout_at) "
                "SELECT 0, 0, ready_slot, ready_generation, job_id, queue, %s, priority, attempt, run_lease, "
                "max_attempts, lane_seq, enqueue_shard, claimed_at, now(), now() + interval '5 minutes', %s::uuid, "
                "now() + interval '1 hour' FROM qel.lease_claims WHERE job_id = %s",
                (state, callback_id, job_id))
    return job_id, callback_id


def job(db, job_id):
    cur = db.execute("SELECT * FROM qel.jobs WHERE id = %s", (job_id,))
    names = [d.name for d in cur.description]
    row = cur.fetchone()
    return dict(zip(names, row)) if row else None

"""What the admin API's tests read: jobs, descriptors and runtime rows made
as applications and workers make them, in either storage engine, and the
fixtures that hold the expected shapes."""
import contextlib
import importlib.util
import itertools
import json
import uuid
from pathlib import Path

import psycopg

from conftest import SOURCE_DIR

FIXTURES = Path(__file__).resolve().parent / "fixtures"
READ_ONLY = {"error": "qel serve is connected to a read-only database; admin actions are disabled"}



def _cli_module(name, file):
    """A helper module of the command line's end-to-end tests."""
    spec = importlib.util.spec_from_file_location(name, SOURCE_DIR / "qel-cli/tests/e2e" / file)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_engines = _cli_module("cli_engines", "engines.py")
# A dead-letter row in queue storage, as the command's own tests make it.
dead = _cli_module("cli_dlq", "test_dlq.py").dead
ENGINES = _engines.ENGINES
enter_engine = _engines.enter_engine
claim = _engines.claim
insert_jobs = _engines.insert_jobs
# A fresh database in each engine in turn; its `engine` names the engine.
engine_db = _engines.engine_db

# Terminal rows that queue storage holds without a ready row take ids far
# above any the sequence hands out in a test.
_terminal_ids = itertools.count(900_001)


def fixture(name):
    return json.loads((FIXTURES / f"{name}.json").read_text())


def insert_job(db, kind="k", queue="q", priority=2, tags=(), metadata=None):
    with db.connect() as conn:
        return conn.execute(
            "INSERT INTO qel.jobs (kind, queue, priority, tags, metadata, run_at) VALUES (%s, %s, %s, %s, %s::jsonb, "
            "now() - interval '1 second') RETURNING id",
            (kind, queue, priority, list(tags), json.dumps(metadata or {}))).fetchone()[0]


def ended_job(db, engine, state, kind="k", queue="q"):
    """A job whose worker ended it in `state` ("failed" or "completed"); returns its id."""
    if engine == "canonical":
        job_id = insert_job(db, kind, queue)
        with db.connect() as conn:
            conn.execute("UPDATE qel.jobs_hot SET state = %s::qel.job_state, attempt = 1, run_lease = 1, "
                         "attempted_at = now(), finalized_at = now() WHERE id = %s", (state, job_id))
        return job_id
    job_id = next(_terminal_ids)
    with db.connect() as conn:
        conn.execute(
            "INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, args, state, priority, "
            "attempt, run_lease, max_attempts, lane_seq, enqueue_shard, run_at, attempted_at, finalized_at, "
            "created_at, payload) VALUES (0, 0, %s, %s, %s, '{}', %s::qel.job_state, 2, 1, 1, 3, -%s, 0, now(), "
            "now(), now(), now(), '{}')", (job_id, kind, queue, state, job_id))
    return job_id


def describe(db, what, name, fields, seen_ago="0 seconds", sync_interval_ms=10000):
    """A descriptor row of a queue (`what` "queue") or a kind ("kind")."""
    table = "qel.queue_descriptors" if what == "queue" else "qel.job_kind_descriptors"
    with db.connect() as conn:
        conn.execute(
            f"INSERT INTO {table} ({what}, display_name, description, owner, docs_url, tags, extra, descriptor_hash, "
            "sync_interval_ms, last_seen_at) VALUES (%s, %s, %s, %s, %s, %s, %s::jsonb, 'h', %s, "
            "now() - %s::interval)",
            (name, fields.get("display_name"), fields.get("description"), fields.get("owner"), fields.get("docs_url"),
             fields.get("tags", []), json.dumps(fields.get("extra", {})), sync_interval_ms, seen_ago))


def runtime(db, kind_hashes=None, queue_hashes=None, seen_ago="0 seconds", snapshot_interval_ms=1000):
    """A worker runtime instance that reports descriptor hashes."""
    with db.connect() as conn:
        conn.execute(
            "INSERT INTO qel.runtime_instances (instance_id, pid, version, started_at, last_seen_at, "
            "snapshot_interval_ms, healthy, postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, "
            "leader, storage_capability, transition_role, queues, job_kind_descriptor_hashes, queue_descriptor_hashes) "
            "VALUES (%s, 1, 'w', now() - interval '1 day', now() - %s::interval, %s, TRUE, TRUE, TRUE, TRUE, "
            "FALSE, FALSE, 'canonical', 'auto', '[]', %s::jsonb, %s::jsonb)",
            (str(uuid.uuid4()), seen_ago, snapshot_interval_ms, json.dumps(kind_hashes or {}),
             json.dumps(queue_hashes or {})))


def refresh_admin_metadata(db):
    """What worker maintenance does: brings the canonical counts and catalogues up to date."""
    with db.connect() as conn:
        conn.execute("SELECT qel.refresh_admin_metadata()")


@contextlib.contextmanager
def cancel_notices(db):
    """Collects the payloads sent on "qel:cancel" while the block runs."""
    heard = []
    with psycopg.connect(db.url, autocommit=True) as listener:
        listener.add_notify_handler(lambda n: heard.append(json.loads(n.payload)))
        listener.execute('LISTEN "qel:cancel"')
        yield heard
        listener.execute("SELECT 1")


def caches_invalidated(server, db, action):
    """Whether `action` made the cached queue overview load again within its
    time-to-live: a queue that appears in the database after the cache was
    filled shows only after a reload."""
    server.get("/api/queues")
    probe = f"probe-{uuid.uuid4()}"
    with db.connect() as conn:
        conn.execute("INSERT INTO qel.queue_meta (queue) VALUES (%s)", (probe,))
    action()
    return probe in [q["queue"] for q in server.get("/api/queues").json()]

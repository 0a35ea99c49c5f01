"""GET /api/stats/timeseries: jobs created per minute, by the state they are
in now, in both engines."""
import datetime

import pytest

from admin_rows import ENGINES, dead, ended_job, enter_engine, fixture, insert_job
from conftest import serve

SHAPES = fixture("queues")


def created(db, engine, job_ids, ago):
    """Moves the jobs' creation time `ago` before the start of the current minute, plus ten seconds."""
    tables = ["qel.jobs_hot"] if engine == "canonical" else ["qel.ready_entries", "qel.done_entries"]
    id_column = "id" if engine == "canonical" else "job_id"
    with db.connect() as conn:
        for table in tables:
            conn.execute(f"UPDATE {table} SET created_at = date_trunc('minute', now()) - %s::interval "
                         f"+ interval '10 seconds' WHERE {id_column} = ANY(%s)", (ago, list(job_ids)))


def bucket_of(db, job_id):
    minute = db.scalar("SELECT date_trunc('minute', created_at) FROM qel.jobs WHERE id = %s", (job_id,))
    return minute.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def rows(response):
    assert response.status_code == 200, response.text
    return sorted((r["bucket"], r["state"], r["count"]) for r in response.json())


@pytest.mark.parametrize("engine", ENGINES)
def test_counts_per_minute_and_state(start_server, migrated_db, engine):
    enter_engine(migrated_db, engine)
    recent = [ended_job(migrated_db, engine, "completed"), ended_job(migrated_db, engine, "failed"),
              insert_job(migrated_db), insert_job(migrated_db)]
    old = [insert_job(migrated_db)]
    created(migrated_db, engine, recent, "5 minutes")
    created(migrated_db, engine, old, "2 hours")
    s = serve(start_server, migrated_db)
    r = s.get("/api/stats/timeseries")
    assert r.headers["content-type"] == "application/json"
    assert {tuple(b) for b in r.json()} == {tuple(SHAPES["bucket_members"])}
    five = bucket_of(migrated_db, recent[2])
    assert rows(r) == [(five, "available", 2), (five, "completed", 1), (five, "failed", 1)]
    assert rows(s.get("/api/stats/timeseries?minutes=60&other=1")) == rows(r)
    wide = rows(s.get("/api/stats/timeseries?minutes=180"))
    assert wide == [(bucket_of(migrated_db, old[0]), "available", 1)] + rows(r)
    buckets = [b["bucket"] for b in s.get("/api/stats/timeseries?minutes=180").json()]
    assert buckets == sorted(buckets)
    assert rows(s.get("/api/stats/timeseries?minutes=10080")) == wide
    for query in ["minutes=0", "minutes=-5", "minutes=-2147483648", "minutes=3"]:
        assert rows(s.get(f"/api/stats/timeseries?{query}")) == [], query


def test_dead_letter_jobs_count_as_failed(start_server, migrated_db):
    enter_engine(migrated_db, "queue_storage")
    dead(migrated_db, 42, "2024-05-01T12:00:00Z")
    with migrated_db.connect() as conn:
        conn.execute("UPDATE qel.dlq_entries SET created_at = now()")
    r = serve(start_server, migrated_db).get("/api/stats/timeseries")
    assert [(b["state"], b["count"]) for b in r.json()] == [("failed", 1)]

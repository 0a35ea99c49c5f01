"""GET /api/stats/history and GET /api/stats/top-errors: how attempts ended
per bucket, and the newest failures grouped by their first line, in both
engines; their refusals."""
import datetime

import pytest

from admin_rows import ENGINES, ended_job, enter_engine, insert_job
from conftest import serve

RANGES = {"1h": (1, 60), "24h": (15, 96), "7d": (60, 168)}


def parse(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def totals(answer):
    out = {"completed": 0, "failed": 0, "retried": 0, "cancelled": 0}
    for bucket in answer["buckets"]:
        for key in out:
            out[key] += bucket[key]
    return out


@pytest.mark.parametrize("engine", ENGINES)
def test_history_counts_the_outcomes_of_each_range(start_server, migrated_db, engine):
    enter_engine(migrated_db, engine)
    for _ in range(3):
        ended_job(migrated_db, engine, "completed", kind="mailer", queue="mail")
    ended_job(migrated_db, engine, "failed", kind="mailer", queue="mail")
    ended_job(migrated_db, engine, "completed", kind="resize", queue="images")
    insert_job(migrated_db, "mailer", "mail")  # not ended: not counted
    s = serve(start_server, migrated_db, "--cache-ttl", "0")
    for name, (minutes, count) in RANGES.items():
        r = s.get(f"/api/stats/history?range={name}")
        assert (r.status_code, r.headers["content-type"]) == (200, "application/json"), r.text
        answer = r.json()
        assert list(answer) == ["range", "bucket_minutes", "from", "until", "complete", "buckets"]
        assert (answer["range"], answer["bucket_minutes"], answer["complete"]) == (name, minutes, True)
        start, until = parse(answer["from"]), parse(answer["until"])
        last = start + datetime.timedelta(minutes=minutes * (count - 1))
        assert last <= until < last + datetime.timedelta(minutes=minutes), name
        assert totals(answer) == {"completed": 4, "failed": 1, "retried": 0, "cancelled": 0}, name
        assert all(start <= parse(b["start"]) <= until for b in answer["buckets"])
    assert s.get("/api/stats/history").json()["range"] == "1h"
    narrowed = {"queue=mail": (3, 1), "kind=resize": (1, 0), "queue=mail&kind=resize": (0, 0), "queue=none": (0, 0)}
    for query, (completed, failed) in narrowed.items():
        t = totals(s.get(f"/api/stats/history?range=24h&{query}").json())
        assert (t["completed"], t["failed"]) == (completed, failed), query


def test_history_keeps_outcomes_of_pruned_jobs(start_server, migrated_db):
    enter_engine(migrated_db, "canonical")
    done = [ended_job(migrated_db, "canonical", "completed") for _ in range(2)]
    with migrated_db.connect() as conn:
        conn.execute("DELETE FROM qel.jobs WHERE id = ANY(%s)", (done,))
    r = serve(start_server, migrated_db).get("/api/stats/history?range=1h")
    assert totals(r.json())["completed"] == 2


@pytest.mark.parametrize("engine", ENGINES)
def test_top_errors_group_the_newest_failures(start_server, migrated_db, engine):
    enter_engine(migrated_db, engine)
    failed = [ended_job(migrated_db, engine, "failed", queue="mail") for _ in range(3)]
    ended_job(migrated_db, engine, "completed")
    if engine == "canonical":
        with migrated_db.connect() as conn:
            conn.execute("UPDATE qel.jobs_hot SET errors = ARRAY[jsonb_build_object('error', "
                         "E'SMTP 421: try later\\n  at send()', 'attempt', 1)] WHERE id = ANY(%s)", (failed[:2],))
    s = serve(start_server, migrated_db)
    r = s.get("/api/stats/top-errors")
    assert r.status_code == 200, r.text
    answer = r.json()
    assert list(answer) == ["since", "examined", "complete", "groups"]
    assert (answer["examined"], answer["complete"]) == (3, True)
    groups = [(g["error"], g["count"], g["sample_job_id"]) for g in answer["groups"]]
    if engine == "canonical":
        assert groups == [("SMTP 421: try later", 2, failed[1]), (None, 1, failed[2])]
        # The line finds the group's jobs in the jobs list.
        listed = s.get("/api/jobs", params={"error": "SMTP 421: try later"}).json()
        assert sorted(j["id"] for j in listed) == failed[:2]
    else:
        assert groups == [(None, 3, max(failed))]
    assert all(list(g) == ["error", "count", "sample_job_id", "last_seen"] for g in answer["groups"])
    assert s.get("/api/stats/top-errors?since=2999-01-01T00:00:00Z").json()["groups"] == []
    assert s.get("/api/stats/top-errors?queue=elsewhere").json()["groups"] == []


REFUSED = "Failed to deserialize query string: "


# The other refusals are tested as plain handler calls (admin_handlers_test);
# these take their text from the time parser.
@pytest.mark.parametrize("path", ["/api/stats/top-errors?since=yesterday", "/api/stats/top-errors?since="])
def test_refused_times(start_server, migrated_db, path):
    r = serve(start_server, migrated_db).get(path)
    assert (r.status_code, r.headers["content-type"]) == (400, "text/plain; charset=utf-8"), path
    assert r.text.startswith(REFUSED + "since: "), r.text

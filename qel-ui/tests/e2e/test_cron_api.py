"""The cron routes of `qel serve`: the list with next fire times, and pause,
resume and trigger by name, in both engines."""
import datetime

import pytest

from callback_jobs import ENGINES, prepare
from conftest import serve

READ_ONLY = {"error": "qel serve is connected to a read-only database; admin actions are disabled"}
MEMBERS = ["name", "cron_expr", "timezone", "kind", "queue", "args", "priority", "max_attempts", "tags", "metadata",
           "missed_fire_policy", "last_enqueued_at", "created_at", "updated_at", "paused_at", "paused_by",
           "next_fire_at"]
# (name, expression, zone): the last four cannot be evaluated and list with no next fire time.
SCHEDULES = [("every-minute", "* * * * *", "UTC"), ("nightly", "0 2 * * *", "Europe/Berlin"),
             ("seconds", "*/10 * * * * *", "UTC"), ("x-bad-expr", "not cron", "UTC"),
             ("x-four-fields", "* * * *", "UTC"), ("x-lower-zone", "* * * * *", "utc"), ("x-never", "0 0 30 2 *", "UTC")]


def schedule(db, name, expr="* * * * *", zone="UTC", metadata="{}"):
    with db.connect() as conn:
        conn.execute("INSERT INTO qel.cron_jobs (name, cron_expr, timezone, kind, queue, args, priority, max_attempts, "
                     "tags, metadata) VALUES (%s, %s, %s, 'report', 'reports', '{\"a\": 1}', 3, 7, '{t1,t2}', %s)",
                     (name, expr, zone, metadata))


def paused(db, name):
    with db.connect() as conn:
        return conn.execute("SELECT paused_at IS NOT NULL, paused_by FROM qel.cron_jobs WHERE name = %s",
                            (name,)).fetchone()


def parse(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def test_list_with_next_fire_times(start_server, migrated_db):
    s = serve(start_server, migrated_db)
    assert (s.get("/api/cron").status_code, s.get("/api/cron").text) == (200, "[]")
    for name, expr, zone in SCHEDULES:
        schedule(migrated_db, name, expr, zone)
    before = datetime.datetime.now(datetime.timezone.utc)
    r = s.get("/api/cron")
    assert (r.status_code, r.headers["content-type"]) == (200, "application/json")
    rows = r.json()
    assert [row["name"] for row in rows] == [name for name, _, _ in SCHEDULES]
    assert list(rows[0]) == MEMBERS
    first = rows[0]
    assert (first["args"], first["priority"], first["max_attempts"], first["tags"], first["metadata"],
            first["missed_fire_policy"], first["last_enqueued_at"], first["paused_at"], first["paused_by"]) == (
        {"a": 1}, 3, 7, ["t1", "t2"], {}, "coalesce", None, None, None)
    minute = parse(first["next_fire_at"])
    assert minute.second == 0 and before - datetime.timedelta(seconds=1) <= minute <= before + datetime.timedelta(minutes=1)
    nightly = parse(rows[1]["next_fire_at"])
    assert nightly.astimezone(datetime.timezone(datetime.timedelta(hours=1))).hour in (2, 3)
    assert parse(rows[2]["next_fire_at"]).second % 10 == 0
    assert [row["next_fire_at"] for row in rows[3:]] == [None] * 4


def test_pause_resume_and_their_refusals(start_server, migrated_db):
    schedule(migrated_db, "nightly")
    s = serve(start_server, migrated_db)
    r = s.post("/api/cron/nightly/pause")
    assert (r.status_code, r.text) == (200, '{"ok":true}')
    assert paused(migrated_db, "nightly") == (True, None)
    row = s.get("/api/cron").json()[0]
    assert row["paused_at"] is not None and row["next_fire_at"] is not None
    assert s.post("/api/cron/nightly/pause", json={"paused_by": "ops", "x": 1}).json() == {"ok": True}
    assert paused(migrated_db, "nightly") == (True, "ops")
    assert s.post("/api/cron/nightly/pause", json=["alice"]).status_code == 200
    assert paused(migrated_db, "nightly") == (True, "alice")
    assert s.post("/api/cron/nightly/pause", json={"paused_by": None}).status_code == 200
    assert paused(migrated_db, "nightly") == (True, None)
    assert s.post("/api/cron/nightly/resume").text == '{"ok":true}'
    assert paused(migrated_db, "nightly") == (False, None)
    assert s.post("/api/cron/nightly/resume").status_code == 200

    for action in ["pause", "resume"]:
        r = s.post(f"/api/cron/nope/{action}")
        assert (r.status_code, r.text) == (404, '{"error":"cron schedule \'nope\' not found"}')
    r = s.post("/api/cron/nope/trigger")
    assert (r.status_code, r.json()) == (400, {"error": "validation error: cron job not found: nope"})


def test_read_only_changes_nothing(start_server, migrated_db):
    schedule(migrated_db, "nightly")
    s = serve(start_server, migrated_db, "--read-only")
    for action in ["pause", "resume", "trigger"]:
        r = s.post(f"/api/cron/nightly/{action}")
        assert (r.status_code, r.json()) == (503, READ_ONLY), action
    assert len(s.get("/api/cron").json()) == 1
    assert paused(migrated_db, "nightly") == (False, None)
    assert migrated_db.scalar("SELECT count(*) FROM qel.jobs") == 0


@pytest.mark.parametrize("engine", ENGINES)
def test_trigger_enqueues_from_the_template_and_invalidates(start_server, migrated_db, engine):
    prepare(migrated_db, engine)
    schedule(migrated_db, "nightly", metadata='{"cron_name": "theirs", "team": "ops"}')
    s = serve(start_server, migrated_db, "--cache-ttl", "3600")
    assert s.post("/api/cron/nightly/pause").status_code == 200
    assert s.get("/api/stats").json()["available"] == 0
    r = s.post("/api/cron/nightly/trigger")
    assert r.status_code == 200, r.text
    job = r.json()
    assert (job["kind"], job["queue"], job["args"], job["state"], job["priority"], job["max_attempts"], job["tags"],
            job["metadata"]) == ("report", "reports", {"a": 1}, "available", 3, 7, ["t1", "t2"],
                                 {"cron_name": "nightly", "team": "ops", "triggered_manually": True})
    second = s.post("/api/cron/nightly/trigger").json()
    assert second["id"] != job["id"]
    assert migrated_db.scalar("SELECT count(*) FROM qel.jobs WHERE kind = 'report' AND state = 'available'") == 2
    assert migrated_db.scalar("SELECT last_enqueued_at IS NULL FROM qel.cron_jobs") is True
    # The trigger invalidated the cached counts, within their time-to-live.
    with migrated_db.connect() as conn:
        conn.execute("SELECT qel.refresh_admin_metadata()")
    assert s.get("/api/stats").json()["available"] == 2

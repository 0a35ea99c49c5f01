"""GET /api/kinds: every job kind known anywhere, with its descriptor and
counts, in both engines."""
import pytest

from admin_rows import ENGINES, describe, ended_job, enter_engine, fixture, insert_job, refresh_admin_metadata, runtime
from conftest import serve

SHAPES = fixture("queues")


@pytest.mark.parametrize("engine", ENGINES)
def test_kinds_from_every_source(start_server, migrated_db, engine):
    enter_engine(migrated_db, engine)
    # Queues are counted per kind: "k" spans "a" and "b", "m" spans "a" and
    # "c", and queue "a" holds both kinds.
    for kind, queue in [("k", "a"), ("k", "b"), ("m", "a"), ("m", "c"), ("m", "c")]:
        insert_job(migrated_db, kind=kind, queue=queue)
    ended_job(migrated_db, engine, "completed", kind="k", queue="a")
    describe(migrated_db, "kind", "described", {"display_name": "D", "owner": "ops", "tags": ["t"], "extra": {"x": 1}})
    # The staleness window: three sync intervals, at least 30 seconds.
    describe(migrated_db, "kind", "stale-fast", {}, seen_ago="31 seconds", sync_interval_ms=5000)
    describe(migrated_db, "kind", "stale-slow", {}, seen_ago="31 seconds", sync_interval_ms=20000)
    runtime(migrated_db, kind_hashes={"reported": "h1", "split": "h1"})
    runtime(migrated_db, kind_hashes={"split": "h2"})
    # A worker gone quiet still names its kinds but no longer disagrees.
    runtime(migrated_db, kind_hashes={"reported": "h9"}, seen_ago="1 hour")
    # Windows too long to compute saturate: such a worker and descriptor
    # stay live and fresh, and nothing fails.
    runtime(migrated_db, kind_hashes={"far": "h1"}, seen_ago="1 day", snapshot_interval_ms=2**63 - 1)
    runtime(migrated_db, kind_hashes={"far": "h2"})
    describe(migrated_db, "kind", "far", {}, seen_ago="1 day", sync_interval_ms=2**63 - 1)
    if engine == "canonical":
        refresh_admin_metadata(migrated_db)

    r = serve(start_server, migrated_db).get("/api/kinds?ignored=1")
    assert (r.status_code, r.headers["content-type"]) == (200, "application/json")
    kinds = {k["kind"]: k for k in r.json()}
    assert [k["kind"] for k in r.json()] == ["described", "far", "k", "m", "reported", "split",
                                          "stale-fast", "stale-slow"]
    assert {tuple(k) for k in r.json()} == {tuple(SHAPES["kind_members"])}

    def counts(name):
        k = kinds[name]
        return k["job_count"], k["queue_count"], k["completed_last_hour"]

    assert counts("k") == (3, 2, 1)
    assert counts("m") == (3, 2, 0)
    assert counts("described") == (0, 0, 0)
    d = kinds["described"]
    assert (d["display_name"], d["owner"], d["description"], d["tags"], d["extra"], d["descriptor_stale"]) == (
        "D", "ops", None, ["t"], {"x": 1}, False)
    assert d["descriptor_last_seen_at"].endswith("Z")
    reported = kinds["reported"]
    assert (reported["display_name"], reported["tags"], reported["extra"], reported["descriptor_last_seen_at"],
            reported["descriptor_stale"], reported["descriptor_mismatch"]) == (None, [], {}, None, False, False)
    assert kinds["split"]["descriptor_mismatch"] is True
    assert (kinds["stale-fast"]["descriptor_stale"], kinds["stale-slow"]["descriptor_stale"]) == (True, False)
    assert (kinds["far"]["descriptor_stale"], kinds["far"]["descriptor_mismatch"]) == (False, True)

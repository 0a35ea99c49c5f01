"""GET /api/storage: the storage transition's readiness report, from its
dashboard cache, with the history member only when asked for."""
import pytest

from callback_jobs import ENGINES, prepare
from conftest import serve

MEMBERS = ["current_engine", "active_engine", "prepared_engine", "state", "transition_epoch", "details", "entered_at",
           "updated_at", "finalized_at", "canonical_live_backlog", "prepared_queue_storage_schema",
           "prepared_schema_ready", "live_runtime_capability_counts", "can_enter_mixed_transition",
           "enter_mixed_transition_blockers", "can_finalize", "finalize_blockers"]


def insert(db, n):
    with db.connect() as conn:
        conn.execute("INSERT INTO qel.jobs (kind, queue) SELECT 'k', 'q' FROM generate_series(1, %s)", (n,))


@pytest.mark.parametrize("engine", ENGINES)
def test_report_members_and_history(start_server, migrated_db, engine):
    prepare(migrated_db, engine)
    s = serve(start_server, migrated_db, "--read-only")
    plain = s.get("/api/storage")
    assert (plain.status_code, plain.headers["content-type"]) == (200, "application/json")
    report = plain.json()
    assert list(report) == MEMBERS
    assert report["active_engine"] == engine
    assert s.get("/api/storage?history=false").text == plain.text
    assert s.get("/api/storage?other=x").text == plain.text
    with_history = s.get("/api/storage?history=true")
    assert with_history.status_code == 200
    assert with_history.text == plain.text[:-1] + ',"history":[]}'


def test_one_cached_report_until_a_change_invalidates_it(start_server, migrated_db):
    with migrated_db.connect() as conn:
        conn.execute("INSERT INTO qel.cron_jobs (name, cron_expr, kind) VALUES ('c', '@hourly', 'k')")
    s = serve(start_server, migrated_db, "--cache-ttl", "3600")
    first = s.get("/api/storage?history=true").json()
    insert(migrated_db, 3)
    # Requests with and without history share the entry.
    assert s.get("/api/storage").json()["canonical_live_backlog"] == first["canonical_live_backlog"]
    # A dead-letter action, a cancel request or a preview invalidates nothing.
    s.post("/api/dlq/bulk-purge", json={"all": True})
    s.post("/api/batch-ops/preview", json={"op_kind": "set_priority", "filter": {}, "spec": {"priority": 1}})
    assert s.get("/api/storage").json()["canonical_live_backlog"] == first["canonical_live_backlog"]
    assert s.post("/api/cron/c/pause").status_code == 200
    assert s.get("/api/storage").json()["canonical_live_backlog"] == first["canonical_live_backlog"] + 3

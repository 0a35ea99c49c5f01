"""The batch-operation routes of `qel serve`: list, read, preview, submit and
the request to cancel, with the refusals that depend on the database. What
the request readers refuse is tested as plain handler calls
(qel-ui/tests/admin_handlers_test.cpp)."""
import uuid

import pytest

from callback_jobs import ENGINES, prepare
from conftest import serve

READ_ONLY = {"error": "qel serve is connected to a read-only database; admin actions are disabled"}
MEMBERS = ["id", "op_kind", "filter", "spec", "state", "submitted_by", "submitted_at", "started_at", "finalized_at",
           "cursor", "total_matched", "processed", "skipped", "errored", "last_error", "runner_instance",
           "retention_until", "updated_at"]
SET_PRIORITY = {"op_kind": "set_priority", "filter": {"queue": "default"}, "spec": {"priority": 1}}


def insert_jobs(db, n, queue="default"):
    with db.connect() as conn:
        conn.execute("INSERT INTO qel.jobs (kind, queue) SELECT 'k', %s FROM generate_series(1, %s)", (queue, n))


def body(**changes):
    return {**SET_PRIORITY, **changes}


def set_state(db, op_id, state):
    with db.connect() as conn:
        conn.execute("UPDATE qel.batch_operations SET state = %s WHERE id = %s", (state, op_id))


def test_submit_read_list_and_cancel(start_server, migrated_db):
    s = serve(start_server, migrated_db, "--cache-ttl", "3600")
    assert (s.get("/api/batch-ops").status_code, s.get("/api/batch-ops").text) == (200, "[]")
    r = s.post("/api/batch-ops", json=body(submitted_by="ops", note="ignored"))
    assert (r.status_code, r.headers["content-type"]) == (200, "application/json")
    op = r.json()
    assert list(op) == MEMBERS
    assert (op["state"], op["op_kind"], op["submitted_by"], op["spec"]) == (
        "pending", "set_priority", "ops", {"op_kind": "set_priority", "priority": 1})
    assert uuid.UUID(op["id"]).version == 4
    assert s.get(f"/api/batch-ops/{op['id']}").json() == op

    moved = s.post("/api/batch-ops", json=body(op_kind="move_queue", spec={"queue": "slow"}, all=True,
                                               filter={})).json()
    assert (moved["spec"], moved["submitted_by"]) == ({"op_kind": "move_queue", "queue": "slow", "priority": None},
                                                      None)
    assert [o["id"] for o in s.get("/api/batch-ops").json()] == [moved["id"], op["id"]]
    assert [o["id"] for o in s.get("/api/batch-ops?limit=0").json()] == [moved["id"]]
    assert len(s.get("/api/batch-ops?limit=-5&other=x").json()) == 1
    assert len(s.get("/api/batch-ops?limit=5000").json()) == 2
    assert s.get("/api/batch-ops?state=cancelling").json() == []

    r = s.request("PATCH", f"/api/batch-ops/{op['id']}", json={"state": "cancelling"})
    assert (r.status_code, r.json()["state"]) == (200, "cancelling")
    assert [o["id"] for o in s.get("/api/batch-ops?state=cancelling").json()] == [op["id"]]
    r = s.request("PATCH", f"/api/batch-ops/{op['id']}", json={"state": "cancelling"})
    assert (r.status_code, r.json()) == (400, {"error": f"validation error: batch operation cannot be cancelled: "
                                                        f"{op['id']}"})
    set_state(migrated_db, moved["id"], "completed")
    r = s.request("PATCH", f"/api/batch-ops/{moved['id']}", json={"state": "cancelling"})
    assert r.status_code == 400
    r = s.request("PATCH", f"/api/batch-ops/{moved['id']}", json={"state": "completed"})
    assert (r.status_code, r.json()) == (400, {"error": "validation error: only state=cancelling is supported for "
                                                        "batch operation PATCH"})
    missing = str(uuid.uuid4())
    r = s.get(f"/api/batch-ops/{missing}")
    assert (r.status_code, r.json()) == (400, {"error": f"validation error: batch operation not found: {missing}"})


@pytest.mark.parametrize("payload, reason", [
    (body(filter={}), "batch operation requires a filter or allow_all=true"),
    (body(filter={"ids": []}), "batch operation requires a filter or allow_all=true"),
    (body(filter={"state": "running"}), "set_priority only supports available or scheduled state filters"),
    (body(op_kind="move_queue", spec={"queue": ""}), "destination queue must be 1..=200 characters"),
    (body(op_kind="move_queue", spec={"queue": "q" * 201}), "destination queue must be 1..=200 characters"),
    (body(op_kind="move_queue", spec={"queue": "q", "priority": 5}), "priority must be between 1 and 4"),
    (body(spec={"priority": 0}), "priority must be between 1 and 4"),
    (body(spec={}), "missing field `priority`"),
    (body(spec=None), "invalid type: null, expected struct SetPrioritySpec"),
    (body(spec={"priority": 40000}), "invalid value: integer `40000`, expected i16"),
    (body(op_kind="move_queue", spec={"priority": 1}), "missing field `queue`"),
    (body(spec=[]), "invalid length 0, expected struct SetPrioritySpec with 1 element"),
    (body(op_kind="move_queue", spec=["slow"]), "invalid length 1, expected struct MoveQueueSpec with 2 elements"),
    (body(spec=[9]), "priority must be between 1 and 4"),
])
def test_submissions_refused_store_nothing(start_server, migrated_db, payload, reason):
    s = serve(start_server, migrated_db)
    r = s.post("/api/batch-ops", json=payload)
    assert (r.status_code, r.json()) == (400, {"error": "validation error: " + reason})
    assert migrated_db.scalar("SELECT count(*) FROM qel.batch_operations") == 0


def test_a_payload_may_be_the_array_of_its_five_values(start_server, migrated_db):
    insert_jobs(migrated_db, 3)
    s = serve(start_server, migrated_db)
    r = s.post("/api/batch-ops/preview", json=["set_priority", {"queue": "default"}, {"priority": 1}, None, False])
    assert (r.status_code, r.json()["total_matched"]) == (200, 3)
    r = s.post("/api/batch-ops", json=["move_queue", {"queue": "default"}, {"queue": "slow"}, "ops", False])
    assert r.status_code == 200, r.text
    op = r.json()
    assert (op["op_kind"], op["filter"]["queue"], op["spec"]["queue"], op["submitted_by"]) == (
        "move_queue", "default", "slow", "ops")
    # The same checks as the object form, on the same values.
    r = s.post("/api/batch-ops", json=["set_priority", {}, {"priority": 1}, None, False])
    assert (r.status_code, r.json()) == (400, {"error": "validation error: batch operation requires a filter or "
                                                        "allow_all=true"})
    refusals = [
        (["set_priority", {}, {"priority": 1}], "invalid length 3, expected struct BatchOperationPayload with 5 "
                                                "elements"),
        (["raise", {}, {}, None, False], "[0] (op_kind): unknown variant `raise`"),
        (["set_priority", "all", {}, None, False], "[1] (filter): invalid type: string \"all\", expected struct "
                                                   "BatchOperationFilter"),
        (["set_priority", {}, {}, None, "yes"], "[4] (all): invalid type: string \"yes\", expected a boolean"),
    ]
    for payload, reason in refusals:
        r = s.post("/api/batch-ops", json=payload)
        assert (r.status_code, r.headers["content-type"]) == (422, "text/plain; charset=utf-8"), payload
        assert r.text.startswith("Failed to deserialize the JSON body into the target type: " + reason), r.text
    assert migrated_db.scalar("SELECT count(*) FROM qel.batch_operations") == 1


@pytest.mark.parametrize("engine", ENGINES)
def test_preview_counts_and_samples(start_server, migrated_db, engine):
    prepare(migrated_db, engine)
    insert_jobs(migrated_db, 25)
    insert_jobs(migrated_db, 2, "other")
    s = serve(start_server, migrated_db)
    r = s.post("/api/batch-ops/preview", json=body(all=False))
    assert r.status_code == 200, r.text
    preview = r.json()
    assert list(preview) == ["total_matched", "sample"]
    assert preview["total_matched"] == 25
    ids = [job["id"] for job in preview["sample"]]
    assert len(ids) == 10 and ids == sorted(ids)
    # An empty filter previews every candidate; a preview stores nothing.
    assert s.post("/api/batch-ops/preview", json=body(filter={})).json()["total_matched"] == 27
    assert migrated_db.scalar("SELECT count(*) FROM qel.batch_operations") == 0


def test_read_only_refuses_every_change(start_server, migrated_db):
    s = serve(start_server, migrated_db, "--read-only")
    for method, path in [("POST", "/api/batch-ops"), ("POST", "/api/batch-ops/preview"),
                         ("PATCH", f"/api/batch-ops/{uuid.uuid4()}")]:
        r = s.request(method, path, json={**SET_PRIORITY, "state": "cancelling"})
        assert (r.status_code, r.json()) == (503, READ_ONLY), path
    assert s.get("/api/batch-ops").json() == []


def test_a_submission_invalidates_the_caches_and_a_cancel_does_not(start_server, migrated_db):
    prepare(migrated_db, "queue_storage")
    s = serve(start_server, migrated_db, "--cache-ttl", "3600")
    assert s.get("/api/stats").json()["available"] == 0
    insert_jobs(migrated_db, 2)
    op = s.post("/api/batch-ops", json=body()).json()
    assert s.get("/api/stats").json()["available"] == 2
    insert_jobs(migrated_db, 1)
    assert s.request("PATCH", f"/api/batch-ops/{op['id']}", json={"state": "cancelling"}).status_code == 200
    assert s.post("/api/batch-ops/preview", json=body()).status_code == 200
    assert s.get("/api/stats").json()["available"] == 2


@pytest.mark.parametrize("op_kind, spec, stored", [
    ("set_priority", [3], {"op_kind": "set_priority", "priority": 3}),
    ("set_priority", {"priority": 2, "extra": True}, {"op_kind": "set_priority", "priority": 2}),
    ("move_queue", ["slow", None], {"op_kind": "move_queue", "queue": "slow", "priority": None}),
    ("move_queue", {"queue": "slow", "priority": 4}, {"op_kind": "move_queue", "queue": "slow", "priority": 4}),
])
def test_spec_forms_accepted(start_server, migrated_db, op_kind, spec, stored):
    r = serve(start_server, migrated_db).post("/api/batch-ops", json=body(op_kind=op_kind, spec=spec))
    assert (r.status_code, r.json()["spec"]) == (200, stored)

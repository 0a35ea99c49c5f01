"""The HTTP API document (docs/http-api.md) shows what a live server
answers: its examples (fixtures/http_api.json) cover every route, are
replayed here in order against a server on a seeded database, and the
document is exactly what scripts/http-api-doc.py writes from them.

QEL_RECORD_HTTP_API=1 stores the server's answers in the fixture instead of
checking them (then rerun the script and review the diff)."""
import json
import os
import re
import subprocess
import sys

from admin_rows import FIXTURES, insert_jobs, refresh_admin_metadata
from conftest import SOURCE_DIR, serve

EXAMPLES = FIXTURES / "http_api.json"
GENERATOR = SOURCE_DIR / "scripts/http-api-doc.py"
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
TEXT_LINES = 6


def masked(value):
    """The answer with what differs from run to run replaced by a placeholder."""
    if isinstance(value, dict):
        return {k: masked(v) for k, v in value.items()}
    if isinstance(value, list):
        return [masked(v) for v in value]
    if isinstance(value, str) and TIMESTAMP.match(value):
        return "<timestamp>"
    if isinstance(value, str) and UUID.match(value):
        return "<uuid>"
    if isinstance(value, float):  # ages and rates; counts are integers
        return "<number>"
    return value


def routes_of_the_server():
    """Every route the admin server registers, read from its route table."""
    app = (SOURCE_DIR / "qel-ui/src/app.cpp").read_text()
    routes = {f"{m} /api{p}" for m, p in re.findall(r'route\("([A-Z]+)", "(/[^"]*)"', app)}
    callbacks = {f"POST /api/callbacks/{{callback_id}}/{a}" for a in ["complete", "fail", "heartbeat"]}
    return routes | callbacks | {"GET /healthz", "GET /readyz", "GET /metrics"}


def test_every_route_has_one_example():
    routes = [e["route"] for e in json.loads(EXAMPLES.read_text())]
    assert len(routes) == len(set(routes))
    assert set(routes) == routes_of_the_server()


def test_the_document_is_written_from_the_examples():
    written = subprocess.run([sys.executable, str(GENERATOR), "--stdout"], capture_output=True, text=True, check=True)
    assert written.stdout == (SOURCE_DIR / "docs/http-api.md").read_text(), \
        "docs/http-api.md is out of date: run scripts/http-api-doc.py"


def test_every_example_answers_as_documented(start_server, migrated_db):
    insert_jobs(migrated_db, 2, queue="mail", kind="send_email")
    insert_jobs(migrated_db, 1, queue="images", kind="resize", state="scheduled")
    refresh_admin_metadata(migrated_db)
    s = serve(start_server, migrated_db, "--cache-ttl", "0")
    examples = json.loads(EXAMPLES.read_text())
    record = os.environ.get("QEL_RECORD_HTTP_API") == "1"
    created = None  # the id of the batch operation created, which later paths name as <uuid>
    for e in examples:
        method = e["route"].split(" ", 1)[0]
        path = e["path"].replace("<uuid>", str(created))
        r = s.request(method, path, **({"json": e["body"]} if "body" in e else {}))
        if e["route"] == "POST /api/batch-ops" and r.status_code == 200:
            created = r.json()["id"]
        if r.headers.get("content-type", "").startswith("text/plain"):
            answer = {"text_head": r.text.splitlines()[:TEXT_LINES]}
        else:
            answer = masked(r.json())
        if record:
            e["status"], e["answer"] = r.status_code, answer
        else:
            assert (r.status_code, answer) == (e["status"], e["answer"]), e["route"]
    if record:
        EXAMPLES.write_text(json.dumps(examples, indent=2) + "\n")

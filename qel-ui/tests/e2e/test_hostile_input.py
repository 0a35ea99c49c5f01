"""Hostile request bodies, query strings and path parameters against `qel
serve` and `qel callbacks serve`, in both storage engines: each is refused
with its reader's 400 or 422 (never a 500), the server lives on, and a
refused change changes nothing in the database.

One database and one server of each kind per engine serve every case. The
hostile part of each body sits beside members that would change jobs if it
were ignored."""
import datetime
import uuid

import pytest

from admin_rows import ENGINES, dead, insert_job
from callback_jobs import prepare, sign, waiting_job
from conftest import KEY_HEX, Server, cli_support

PARSE = "Failed to parse the request body as JSON: "
SHAPE = "Failed to deserialize the JSON body into the target type: "
QUERY = "Failed to deserialize query string: "
NUL = "holds a NUL character (U+0000)"
NOT_UTF8 = "is not valid UTF-8"
DEPTH = 70_000


def overflow(before, after=""):
    """A body with 1e400 between two texts, and its refusal."""
    return before + "1e400" + after, f"{PARSE}number overflow parsing '1e400' at line 1 column {len(before) + 5}"


def too_deep(before, after=""):
    """A body with arrays nested 70,000 deep between two texts, and its
    refusal at the bracket that opens the 129th level."""
    levels_before = sum(before.count(c) for c in "[{") - sum(before.count(c) for c in "]}")
    return (before + "[" * DEPTH + "]" * DEPTH + after,
            f"{PARSE}recursion limit exceeded at line 1 column {len(before) + 129 - levels_before}")


def nul_text(body, member, what="text"):
    """A body with \\u0000 in the string (or member name) at `member`, and its refusal."""
    return body, f"{SHAPE}{member}: {what} {NUL} at line 1 column {len(body)}"


def not_utf8(before, after=""):
    """A body with a byte that is not UTF-8 in a string, and its refusal."""
    return (before.encode() + b'"\xff"' + after.encode(),
            f"{PARSE}syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
            f"'\"\ufffd' at line 1 column {len(before) + 2}")


BATCH = '{"op_kind":"set_priority","filter":{"queue":"q"},"spec":'
# (servers, method, path, body or None, status, refusal); {cb} is the id of a
# job waiting for its callback, {job} a job's id.
JSON_CASES = {
    "bulk-retry overflow": ("admin", "POST", "/api/jobs/bulk-retry", *overflow('{"ids":[{job},', "]}")),
    "bulk-cancel NUL": ("admin", "POST", "/api/jobs/bulk-cancel", *nul_text('{"ids":[{job}],"note":"\\u0000"}', "note")),
    "bulk-cancel not UTF-8": ("admin", "POST", "/api/jobs/bulk-cancel", *not_utf8('{"ids":[{job}],"note":', "}")),
    "batch-ops deep spec": ("admin", "POST", "/api/batch-ops", *too_deep(BATCH, "}")),
    "batch-ops deep filter": ("admin", "POST", "/api/batch-ops",
                              *too_deep('{"op_kind":"set_priority","filter":{"queue":', '},"spec":{"priority":5}}')),
    "batch-ops NUL in the filter": ("admin", "POST", "/api/batch-ops", *nul_text(
        '{"op_kind":"set_priority","filter":{"queue":"q","kind":"k\\u0000"},"spec":{"priority":5}}', "filter.kind")),
    "batch-ops NUL in the spec": ("admin", "POST", "/api/batch-ops",
                                  *nul_text(BATCH + '{"priority":5,"note":["\\u0000"]}}', "spec.note[0]")),
    "batch-ops overflow": ("admin", "POST", "/api/batch-ops", *overflow(BATCH + '{"priority":', "}}")),
    "preview deep spec": ("admin", "POST", "/api/batch-ops/preview", *too_deep(BATCH, "}")),
    "preview NUL member name": ("admin", "POST", "/api/batch-ops/preview",
                                *nul_text(BATCH + '{"priority":5,"x\\u0000":1}}', "spec", "member name")),
    "patch batch-op NUL": ("admin", "PATCH", f"/api/batch-ops/{uuid.UUID(int=1)}",
                           *nul_text('{"state":"cancelling","by":"\\u0000"}', "by")),
    "dlq bulk-purge NUL": ("admin", "POST", "/api/dlq/bulk-purge", *nul_text('{"all":true,"kind":"\\u0000"}', "kind")),
    "dlq bulk-retry overflow": ("admin", "POST", "/api/dlq/bulk-retry", *overflow('{"all":true,"x":', "}")),
    "dlq bulk-move NUL": ("admin", "POST", "/api/dlq/bulk-move", *nul_text('{"all":true,"reason":"\\u0000"}', "reason")),
    "dlq retry NUL": ("admin", "POST", "/api/dlq/{job}/retry", *nul_text('{"queue":"q\\u0000"}', "queue")),
    "dlq retry deep": ("admin", "POST", "/api/dlq/{job}/retry", *too_deep('{"queue":"q","x":', "}")),
    "pause queue NUL": ("admin", "POST", "/api/queues/q/pause", *nul_text('{"paused_by":"\\u0000"}', "paused_by")),
    "pause queue NUL in array form": ("admin", "POST", "/api/queues/q/pause", *nul_text('["\\u0000"]', "[0]")),
    "pause queue overflow": ("admin", "POST", "/api/queues/q/pause", *overflow("[", "]")),
    "pause cron NUL": ("admin", "POST", "/api/cron/c/pause", *nul_text('{"paused_by":"a\\u0000"}', "paused_by")),
    "complete overflow": ("both", "POST", "/api/callbacks/{cb}/complete", *overflow('{"payload":', "}")),
    "complete deep payload": ("both", "POST", "/api/callbacks/{cb}/complete", *too_deep('{"payload":', "}")),
    "complete NUL in the payload": ("both", "POST", "/api/callbacks/{cb}/complete",
                                    *nul_text('{"payload":{"result":"\\u0000"}}', "payload.result")),
    "complete not UTF-8": ("both", "POST", "/api/callbacks/{cb}/complete", *not_utf8('{"payload":', "}")),
    "fail NUL beside the error": ("both", "POST", "/api/callbacks/{cb}/fail",
                                  *nul_text('{"error":"e\\u0000","detail":"\\u0000"}', "detail")),
    "fail overflow": ("both", "POST", "/api/callbacks/{cb}/fail", *overflow('{"error":"e","n":', "}")),
    "heartbeat overflow": ("both", "POST", "/api/callbacks/{cb}/heartbeat", *overflow('{"timeout_seconds":', "}")),
    "heartbeat NUL": ("both", "POST", "/api/callbacks/{cb}/heartbeat",
                      *nul_text('{"timeout_seconds":60,"x":"\\u0000"}', "x")),
}

QUERY_CASES = {
    "jobs NUL value": ("/api/jobs?kind=%00", f"kind: text {NUL}"),
    "jobs NUL in a value": ("/api/jobs?state=failed&queue=a%00b", f"queue: text {NUL}"),
    "jobs not UTF-8": ("/api/jobs?queue=%FF", f"queue: text {NOT_UTF8}"),
    "jobs overlong NUL": ("/api/jobs?tag=%C0%80", f"tag: text {NOT_UTF8}"),
    "jobs NUL name": ("/api/jobs?%00=1", f'parameter name "\\0" {NUL}'),
    "jobs name not UTF-8": ("/api/jobs?limit=5&tag%FF=x", f'parameter name "tag\\xff" {NOT_UTF8}'),
    "dlq NUL value": ("/api/dlq?kind=%00", f"kind: text {NUL}"),
    "dlq surrogate": ("/api/dlq?queue=%ED%A0%80", f"queue: text {NOT_UTF8}"),
    "timeseries NUL": ("/api/stats/timeseries?minutes=%00", f"minutes: text {NUL}"),
    "timeseries beside": ("/api/stats/timeseries?minutes=5&x=%FF", f"x: text {NOT_UTF8}"),
    "batch-ops list": ("/api/batch-ops?state=%FF", f"state: text {NOT_UTF8}"),
    "storage": ("/api/storage?history=%00", f"history: text {NUL}"),
}

PATH_CASES = {
    "job NUL": ("admin", "GET", "/api/jobs/%00", None, "id", NUL),
    "job retry not UTF-8": ("admin", "POST", "/api/jobs/%FF/retry", None, "id", NOT_UTF8),
    "job cancel NUL": ("admin", "POST", "/api/jobs/{job}%00/cancel", None, "id", NUL),
    "queue NUL": ("admin", "GET", "/api/queues/q%00", None, "queue", NUL),
    "queue pause": ("admin", "POST", "/api/queues/q%00/pause", "{}", "queue", NUL),
    "queue drain not UTF-8": ("admin", "POST", "/api/queues/%C3/drain", None, "queue", NOT_UTF8),
    "queue resume": ("admin", "POST", "/api/queues/%F4%90%80%80/resume", None, "queue", NOT_UTF8),
    "cron trigger NUL": ("admin", "POST", "/api/cron/%00/trigger", None, "name", NUL),
    "cron pause": ("admin", "POST", "/api/cron/c%FE/pause", None, "name", NOT_UTF8),
    "dlq entry NUL": ("admin", "GET", "/api/dlq/%00", None, "id", NUL),
    "dlq delete not UTF-8": ("admin", "DELETE", "/api/dlq/{job}%FF", None, "id", NOT_UTF8),
    "dlq retry NUL": ("admin", "POST", "/api/dlq/{job}%00/retry", None, "id", NUL),
    "callback NUL": ("both", "POST", "/api/callbacks/{cb}%00/complete", "{}", "callback_id", NUL),
    "callback not UTF-8": ("both", "POST", "/api/callbacks/%FF/fail", '{"error":"e"}', "callback_id", NOT_UTF8),
}


class Env:
    """One engine's database, its seeded rows and its two servers."""

    def __init__(self, engine):
        self.engine = engine
        self.db = cli_support._make_database("qel_template")
        self.servers = {}
        prepare(self.db, engine)
        self.job = insert_job(self.db, "k", "q")
        insert_job(self.db, "k", "q")
        if engine == "queue_storage":
            dead(self.db, self.job + 1000, datetime.datetime.now(datetime.timezone.utc), kind="k", queue="q")
        _, self.cb = waiting_job(self.db, engine)
        self.signature = sign(self.cb)
        self.conn = self.db.connect()
        self.rows = self.snapshot()  # as every refusal must leave them
        args = ["--database-url", self.db.url]
        self.servers["admin"] = Server([*args, "serve", "--callback-hmac-secret", KEY_HEX])
        self.servers["callbacks"] = Server([*args, "callbacks", "serve", "--callback-hmac-secret", KEY_HEX])

    def close(self):
        for server in self.servers.values():
            server.stop()
        self.conn.close()
        cli_support._drop_database(self.db)

    def servers_for(self, which):
        return list(self.servers.values()) if which == "both" else [self.servers[which]]

    def fill(self, text):
        return text.replace("{job}", str(self.job)).replace("{cb}", self.cb)

    def snapshot(self):
        """The rows a refused request could have changed: jobs, dead-letter
        entries, batch operations, queue pauses and cron schedules."""
        return self.conn.execute(
            "SELECT (SELECT array_agg(j::text ORDER BY j.id) FROM qel.jobs j), "
            "(SELECT array_agg(d::text ORDER BY d::text) FROM qel.dlq_entries d), "
            "(SELECT array_agg(b::text ORDER BY b::text) FROM qel.batch_operations b), "
            "(SELECT array_agg(q::text ORDER BY q::text) FROM qel.queue_meta q), "
            "(SELECT array_agg(c::text ORDER BY c::text) FROM qel.cron_jobs c)").fetchone()

    def assert_alive(self, server):
        assert server.proc.poll() is None, server.output()
        if server is self.servers["admin"]:
            assert server.get("/api/capabilities").status_code == 200
        else:
            assert server.get("/").status_code == 404


@pytest.fixture(scope="module", params=ENGINES)
def env(request):
    e = Env(request.param)
    yield e
    e.close()


def send(env, server, method, path, body):
    path = env.fill(path)
    headers = {"X-Qel-Signature": env.signature} if "/api/callbacks/" in path else {}
    if body is not None:
        headers["Content-Type"] = "application/json"
        body = env.fill(body) if isinstance(body, str) else body.replace(b"{job}", str(env.job).encode())
    return server.request(method, path, headers=headers, data=body)


def check_refused(env, which, method, path, body, status, text):
    for server in env.servers_for(which):
        r = send(env, server, method, path, body)
        assert (r.status_code, r.headers["content-type"], r.text) == (status, "text/plain; charset=utf-8", text)
        env.assert_alive(server)
        if method != "GET":
            assert env.snapshot() == env.rows


@pytest.mark.parametrize("which, method, path, body, text", JSON_CASES.values(), ids=JSON_CASES.keys())
def test_hostile_bodies(env, which, method, path, body, text):
    if "{job}" in (body if isinstance(body, str) else body.decode(errors="replace")):
        # The refusal's column was counted with "{job}" in place of the id.
        head, _, column = text.rpartition(" column ")
        text = f"{head} column {int(column) + len(str(env.job)) - len('{job}')}"
    status = 422 if text.startswith(SHAPE) else 400
    check_refused(env, which, method, path, body, status, text)


@pytest.mark.parametrize("target, text", QUERY_CASES.values(), ids=QUERY_CASES.keys())
def test_hostile_query_strings(env, target, text):
    check_refused(env, "admin", "GET", target, None, 400, QUERY + text)


@pytest.mark.parametrize("which, method, path, body, name, fault", PATH_CASES.values(), ids=PATH_CASES.keys())
def test_hostile_path_parameters(env, which, method, path, body, name, fault):
    check_refused(env, which, method, path, body, 400, f"Invalid URL: path parameter `{name}` {fault}")


@pytest.mark.parametrize("which", ["admin", "callbacks"])
def test_a_fail_callback_records_nul_characters_of_its_error_as_replacement_characters(env, which):
    job_id, cb = waiting_job(env.db, env.engine)
    r = env.servers[which].post(f"/api/callbacks/{cb}/fail", data='{"error":"disk\\u0000full\\u0000"}',
                                headers={"Content-Type": "application/json", "X-Qel-Signature": sign(cb)})
    assert (r.status_code, r.json()) == (200, {"id": job_id, "state": "Failed"})
    errors = env.db.scalar("SELECT errors FROM qel.jobs WHERE id = %s", (job_id,))
    assert errors[-1]["error"] == "disk\ufffdfull\ufffd"
    env.rows = env.snapshot()

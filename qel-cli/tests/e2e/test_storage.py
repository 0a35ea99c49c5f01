"""`qel storage`: the readiness report and the moves of the storage transition."""
import json
import os
import re
import select
import signal
import subprocess
import time

import pytest

from conftest import QEL_BIN, run_qel

REPORT_MEMBERS = [
    "current_engine", "active_engine", "prepared_engine", "state", "transition_epoch", "details", "entered_at",
    "updated_at", "finalized_at", "canonical_live_backlog", "prepared_queue_storage_schema", "prepared_schema_ready",
    "live_runtime_capability_counts", "can_enter_mixed_transition", "enter_mixed_transition_blockers",
    "can_finalize", "finalize_blockers",
]
TARGET_BLOCKER = ("no live runtimes with transition_role=queue_storage_target are reporting; "
                  "auto-role runtimes downgrade to drain-only after the routing flip")
NONE_ENGINE = 'prepared_engine is None (expected Some("queue_storage"))'
MISSING_URL = ('Error: "DATABASE_URL is required for this command. '
               'Set --database-url or DATABASE_URL env var."\n')


def storage(db, *args, **kwargs):
    return run_qel("--database-url", db.url, "storage", *args, **kwargs)


def report_of(result):
    """The report printed on stdout, checked for its exact layout."""
    report = json.loads(result.stdout)
    assert list(report) == REPORT_MEMBERS
    assert result.stdout == json.dumps(report, indent=2, ensure_ascii=False) + "\n"
    return report


def state_row(db):
    return db.scalar("SELECT row_to_json(s)::text FROM qel.storage_transition_state AS s")


def add_runtime(db, capability, role="auto"):
    with db.connect() as conn:
        conn.execute(
            "INSERT INTO qel.runtime_instances (instance_id, pid, version, started_at, snapshot_interval_ms, healthy,"
            " postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, leader, storage_capability,"
            " transition_role) VALUES (gen_random_uuid(), 1, 'w', now(), 1000, TRUE, TRUE, TRUE, TRUE, FALSE, FALSE,"
            " %s, %s)", (capability, role))


def enter_mixed_transition(db):
    assert storage(db, "prepare", "--engine", "queue_storage").returncode == 0
    add_runtime(db, "queue_storage", "queue_storage_target")
    r = storage(db, "enter-mixed-transition")
    assert r.returncode == 0, r.stderr
    assert report_of(r)["state"] == "mixed_transition"


@pytest.mark.parametrize("args, about", [
    (["storage", "--help"], "Storage transition management"),
    (["storage", "status", "--help"], "Show the current storage transition state"),
    (["storage", "prepare", "--help"], "Prepare a future storage engine without changing execution routing"),
    (["storage", "abort", "--help"], "Abort a prepared or mixed-transition storage rollout before final activation"),
    (["storage", "enter-mixed-transition", "--help"],
     "Enter mixed transition and begin routing new writes to the prepared engine"),
    (["storage", "finalize", "--help"], "Finalize the storage transition once drain and capability gates pass"),
    (["storage", "help", "finalize"], "Finalize the storage transition once drain and capability gates pass"),
])
def test_help_texts(args, about):
    r = run_qel(*args)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(about + "\n")


def test_option_help_texts():
    prepare = run_qel("storage", "prepare", "--help").stdout
    assert "--engine <ENGINE>" in prepare
    assert "--details <DETAILS>" in prepare
    assert "Optional JSON details recorded alongside the prepared engine" in prepare
    finalize = run_qel("storage", "finalize", "--help").stdout
    assert ("Dry-run: print the readiness report and exit. Exits 0 when ready to finalize, exits 2 when one or more "
            "blockers remain. No SQL state change") in finalize
    assert "--wait [<DURATION>]" in finalize
    assert ("Poll the readiness gates until they stay clear for a few consecutive checks, then invoke finalize. "
            "Optional duration cap (e.g. `10m`, `2h30m`, `90s`). Without a value, waits indefinitely. "
            "Polls every 5s by default") in finalize


@pytest.mark.parametrize("args", [
    ["storage"],
    ["storage", "bogus"],
    ["storage", "prepare"],                                   # --engine is required
    ["storage", "finalize", "--check", "--wait"],
    ["storage", "finalize", "--check", "--wait", "10m"],
    ["storage", "finalize", "--wait", "1s", "2s"],
    ["storage", "status", "--database-url", "X"],
])
def test_rejected_command_lines_exit_2(args):
    r = run_qel(*args)
    assert r.returncode == 2, (args, r.stdout, r.stderr)
    assert r.stdout == ""


@pytest.mark.parametrize("args", [
    ["status"], ["prepare", "--engine", "queue_storage"], ["abort"], ["enter-mixed-transition"], ["finalize"],
    ["finalize", "--check"], ["finalize", "--wait", "10x"],
])
def test_every_subcommand_needs_the_database_url(args):
    r = run_qel("storage", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", MISSING_URL)


def test_status_of_a_fresh_database(migrated_db):
    r = storage(migrated_db, "status")
    assert r.returncode == 0, r.stderr
    report = report_of(r)
    assert report["state"] == "canonical"
    assert report["prepared_queue_storage_schema"] is None
    assert report["live_runtime_capability_counts"] == {}
    assert report["enter_mixed_transition_blockers"] == [
        "state is 'canonical' (expected 'prepared')", NONE_ENGINE, TARGET_BLOCKER]
    assert report["finalize_blockers"] == ["state is 'canonical' (expected 'mixed_transition')", NONE_ENGINE]
    assert '\n  "enter_mixed_transition_blockers": [\n    "state is' in r.stdout


@pytest.mark.parametrize("engine, details, recorded", [
    ("queue_storage", None, {"schema": "qel"}),
    ("Queue_Storage", None, {}),
    ("other", None, {}),
    ("queue_storage", "{}", {}),
    ("queue_storage", ' [1, "x"] ', [1, "x"]),
    ("queue_storage", '"text"', "text"),
    ("queue_storage", '{"schema": "qel", "ticket": 12345678901234567890}', {"schema": "qel", "ticket": 12345678901234567890}),
])
def test_prepare_records_the_details(migrated_db, engine, details, recorded):
    r = storage(migrated_db, "prepare", "--engine", engine, *(["--details", details] if details is not None else []))
    assert r.returncode == 0, r.stderr
    report = report_of(r)
    assert (report["state"], report["prepared_engine"], report["details"]) == ("prepared", engine, recorded)
    assert json.loads(migrated_db.scalar("SELECT details::text FROM qel.storage_transition_state")) == recorded


@pytest.mark.parametrize("args, error", [
    (["--engine", "queue_storage", "--details", '{"schema": '], "Error: Serialization(JsonError { message: "),
    (["--engine", "queue_storage", "--details", "{} x"], "Error: Serialization(JsonError { message: "),
    (["--engine", "  "], "storage engine must not be blank"),
    (["--engine", "canonical"], 'storage engine \\"canonical\\" is already active'),
])
def test_refused_prepare_changes_nothing(migrated_db, args, error):
    before = state_row(migrated_db)
    r = storage(migrated_db, "prepare", *args)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("Error: ") and error in r.stderr, r.stderr
    assert state_row(migrated_db) == before


def test_enter_needs_a_live_target_runtime(migrated_db):
    assert storage(migrated_db, "prepare", "--engine", "queue_storage").returncode == 0
    r = storage(migrated_db, "enter-mixed-transition")
    assert (r.returncode, r.stdout) == (1, "")
    assert "cannot enter mixed transition without a live runtime running with transition_role=queue_storage_target" \
        in r.stderr
    assert r.stderr.rstrip().splitlines()[-1].startswith("Error: Database(")
    assert migrated_db.scalar("SELECT state FROM qel.storage_transition_state") == "prepared"

    add_runtime(migrated_db, "queue_storage", "queue_storage_target")
    r = storage(migrated_db, "enter-mixed-transition")
    assert r.returncode == 0, r.stderr
    report = report_of(r)
    assert (report["state"], report["active_engine"], report["transition_epoch"]) == (
        "mixed_transition", "queue_storage", 2)
    assert report["finalize_blockers"] == []
    assert migrated_db.scalar("SELECT schema_name FROM qel.runtime_storage_backends") == "qel"


def test_check_exit_statuses_and_verdicts(migrated_db):
    r = storage(migrated_db, "finalize", "--check")
    assert r.returncode == 2
    assert report_of(r)["can_finalize"] is False
    assert r.stderr.endswith("storage finalize: blocked (2 blockers)\n"
                             "  - state is 'canonical' (expected 'mixed_transition')\n"
                             f"  - {NONE_ENGINE}\n")

    assert storage(migrated_db, "prepare", "--engine", "queue_storage").returncode == 0
    r = storage(migrated_db, "finalize", "--check")
    assert r.returncode == 2
    assert r.stderr.endswith("storage finalize: blocked (1 blocker)\n"
                             "  - state is 'prepared' (expected 'mixed_transition')\n")

    add_runtime(migrated_db, "queue_storage", "queue_storage_target")
    assert storage(migrated_db, "enter-mixed-transition").returncode == 0
    with migrated_db.connect() as conn:
        conn.execute("INSERT INTO qel.jobs_hot (kind) VALUES ('a'), ('b')")
    add_runtime(migrated_db, "canonical")
    add_runtime(migrated_db, "canonical_drain_only", "canonical_drain")
    r = storage(migrated_db, "finalize", "--check")
    assert r.returncode == 2
    assert r.stderr.endswith("storage finalize: blocked (2 blockers)\n"
                             "  - canonical live backlog is 2\n"
                             "  - 1 canonical-only runtime(s) are still live\n")

    with migrated_db.connect() as conn:
        conn.execute("DELETE FROM qel.jobs_hot")
        conn.execute("DELETE FROM qel.runtime_instances WHERE storage_capability = 'canonical'")
    before = state_row(migrated_db)
    r = storage(migrated_db, "finalize", "--check")
    assert r.returncode == 0, r.stderr
    assert report_of(r)["can_finalize"] is True
    assert r.stderr.endswith("storage finalize: ready\n")
    assert state_row(migrated_db) == before  # a dry run


def test_finalize_and_abort_print_the_report_read_afterwards(migrated_db):
    r = storage(migrated_db, "finalize")
    assert (r.returncode, r.stdout) == (1, "")
    assert "storage finalize is only allowed from mixed_transition state" in r.stderr

    enter_mixed_transition(migrated_db)
    r = storage(migrated_db, "abort")
    assert r.returncode == 1
    assert "cannot abort mixed transition while 1 queue-storage runtime(s) are still live" in r.stderr
    with migrated_db.connect() as conn:
        conn.execute("DELETE FROM qel.runtime_instances")
    r = storage(migrated_db, "abort")
    assert r.returncode == 0, r.stderr
    report = report_of(r)
    assert (report["state"], report["details"], report["prepared_engine"]) == ("canonical", {}, None)
    assert migrated_db.scalar("SELECT count(*) FROM qel.runtime_storage_backends") == 0

    enter_mixed_transition(migrated_db)
    r = storage(migrated_db, "finalize")
    assert r.returncode == 0, r.stderr
    report = report_of(r)
    assert (report["state"], report["current_engine"], report["prepared_queue_storage_schema"]) == (
        "active", "queue_storage", "qel")
    assert report["finalized_at"] is not None


def test_wait_with_a_cap_times_out(migrated_db):
    assert storage(migrated_db, "prepare", "--engine", "queue_storage").returncode == 0
    started = time.monotonic()
    r = storage(migrated_db, "finalize", "--wait", "3s")
    assert 2.5 < time.monotonic() - started < 30
    assert r.returncode == 2
    assert report_of(r)["state"] == "prepared"
    assert r.stderr.endswith("storage finalize --wait: timed out after 3s with 1 blocker(s)\n"
                             "  - state is 'prepared' (expected 'mixed_transition')\n")
    assert "storage finalize --wait: cap reached" in r.stderr
    assert "Error:" not in r.stderr


def test_wait_finalizes_after_two_clear_polls(migrated_db):
    enter_mixed_transition(migrated_db)
    r = storage(migrated_db, "finalize", "--wait", "1500ms")
    assert r.returncode == 0, r.stderr
    assert report_of(r)["state"] == "active"
    assert "gates clear, invoking finalize iteration=2" in r.stderr


@pytest.mark.parametrize("value, error", [
    ("10x", "Error: \"--wait: invalid duration \\\"10x\\\": unknown unit 'x' (expected ms/s/m/h/d)\"\n"),
    (" ", "Error: \"--wait: invalid duration \\\" \\\": empty duration\"\n"),
    ("5 m", "Error: \"--wait: invalid duration \\\"5 m\\\": unexpected character ' '\"\n"),
    ("10", "Error: \"--wait: invalid duration \\\"10\\\": trailing number \\\"10\\\" has no unit (use s/m/h/d/ms)\"\n"),
])
def test_bad_wait_values_fail_before_any_poll(migrated_db, value, error):
    enter_mixed_transition(migrated_db)
    before = state_row(migrated_db)
    r = storage(migrated_db, "finalize", "--wait", value)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", error)
    assert state_row(migrated_db) == before


def start_wait(db, *args):
    env = {k: v for k, v in os.environ.items() if k not in ("DATABASE_URL", "SPDLOG_LEVEL")}
    env["NO_COLOR"] = "1"
    return subprocess.Popen([QEL_BIN, "--database-url", db.url, "storage", "finalize", "--wait", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def read_stderr_until(proc, needle, timeout=20):
    seen = ""
    deadline = time.monotonic() + timeout
    while needle not in seen:
        left = deadline - time.monotonic()
        assert left > 0, seen
        ready, _, _ = select.select([proc.stderr], [], [], left)
        if ready:
            line = proc.stderr.readline()
            assert line, seen
            seen += line
    return seen


@pytest.mark.parametrize("gates_clear, seen_before_interrupt", [
    (True, "storage finalize --wait: ready observation iteration=1"),
    (False, "storage finalize --wait: still blocked iteration=1"),
])
def test_interrupt_stops_the_wait_and_changes_nothing(migrated_db, gates_clear, seen_before_interrupt):
    if gates_clear:
        enter_mixed_transition(migrated_db)
    else:
        assert storage(migrated_db, "prepare", "--engine", "queue_storage").returncode == 0
    before = state_row(migrated_db)
    proc = start_wait(migrated_db)
    try:
        read_stderr_until(proc, seen_before_interrupt)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        proc.kill()
    assert proc.returncode == 130, err
    assert out == ""
    assert err.endswith("storage finalize --wait: interrupted; the storage transition was left as it was\n")
    assert "Error:" not in err
    assert state_row(migrated_db) == before


def schema_dump(db):
    """The schema as pg_dump sees it, without its per-run restrict keys."""
    out = subprocess.run(["pg_dump", "--schema-only", "-d", db.url], capture_output=True, text=True, check=True).stdout
    return "\n".join(line for line in out.splitlines() if not line.startswith(("\\restrict", "\\unrestrict")))


def is_substrate(db, schema):
    return db.scalar("SELECT to_regclass(format('%%I.%%I', %s::text, 'ready_entries')) IS NOT NULL", (schema,))


def test_prepare_queue_storage_schema_help():
    r = run_qel("storage", "prepare-queue-storage-schema", "--help")
    assert r.returncode == 0
    assert r.stdout.startswith("Materialize the queue-storage schema without activating routing\n")
    for text in ("--schema <SCHEMA>", "--queue-slot-count <QUEUE_SLOT_COUNT>", "--lease-slot-count <LEASE_SLOT_COUNT>",
                 "[default: 16]", "[default: 8]", "--reset", "Drop and recreate the target schema before preparing it"):
        assert text in r.stdout
    r = run_qel("storage", "rebuild-terminal-counters", "--help")
    assert r.returncode == 0
    assert r.stdout.startswith(
        "Rebuild terminal-count tables from `terminal_jobs`.\n\nUse this after upgrading from a pre-#290 fleet, after "
        "any incident that may have left folded counters or pending deltas inconsistent with `terminal_jobs`, or as a "
        "routine drift-recovery step before relying on counter-fed reads for billing-grade accuracy. Wraps the "
        "rebuild in an advisory lock; best run on a quiesced fleet.\n")
    listing = run_qel("storage", "--help").stdout
    assert "Rebuild terminal-count tables from `terminal_jobs`\n" in listing
    assert "Use this after" not in listing


def test_prepare_queue_storage_schema_with_defaults_changes_no_routing(migrated_db):
    before = state_row(migrated_db)
    r = storage(migrated_db, "prepare-queue-storage-schema")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ('{\n  "lease_slot_count": 8,\n  "queue_slot_count": 16,\n  "routing_changed": false,\n'
                        '  "schema": "qel"\n}\n')
    assert state_row(migrated_db) == before
    assert migrated_db.scalar("SELECT count(*) FROM qel.runtime_storage_backends") == 0
    # The install's start, its wait for the lock and its end, on standard error.
    assert re.findall(r" INFO (qel_model::\w+): (.*?)(?: \w+_ms=\d+)?$", r.stderr, re.M) == [
        ("qel_model::storage", "Installing queue-storage substrate schema=qel queue_slot_count=16 "
                               "lease_slot_count=8 reset=false"),
        ("qel_model::queue_storage", "Substrate install lock taken schema=qel"),
        ("qel_model::storage", "Installed queue-storage substrate schema=qel tables="
                               + re.search(r"tables=(\d+) ", r.stderr).group(1)),
    ]


def test_prepare_a_custom_substrate_then_reset_it(migrated_db):
    args = ["prepare-queue-storage-schema", "--schema", "qel_exp", "--queue-slot-count", "4", "--lease-slot-count", "2"]
    r = storage(migrated_db, *args)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"lease_slot_count": 2, "queue_slot_count": 4, "routing_changed": False,
                                    "schema": "qel_exp"}
    assert migrated_db.scalar("SELECT count(*) FROM pg_inherits WHERE inhparent = 'qel_exp.ready_entries'::regclass") == 4
    r = storage(migrated_db, "prepare", "--engine", "queue_storage", "--details", '{"schema": "qel_exp"}')
    assert report_of(r)["prepared_schema_ready"] is True
    assert storage(migrated_db, "abort").returncode == 0

    with migrated_db.connect() as conn:
        conn.execute("CREATE TABLE qel_exp.scratch (x int)")
    r = storage(migrated_db, *args, "--reset")
    assert r.returncode == 0, r.stderr
    assert migrated_db.scalar("SELECT to_regclass('qel_exp.scratch')") is None
    assert is_substrate(migrated_db, "qel_exp")

    # a schema that does not exist is simply installed
    r = storage(migrated_db, "prepare-queue-storage-schema", "--schema", "fresh_one", "--reset")
    assert r.returncode == 0, r.stderr
    assert is_substrate(migrated_db, "fresh_one")


QEL_REFUSAL = ("Error: \"Refusing to DROP SCHEMA qel CASCADE \u2014 schema 'qel' is the default migration-owned "
               "queue-storage substrate and also contains the canonical migration tables (schema_version, "
               "runtime_instances, storage_transition_state, etc.). Use --schema <other> for a throwaway substrate, "
               "or 'qel storage abort' to rewind an in-flight transition.\"\n")


@pytest.mark.parametrize("setup, schema, error", [
    ("", "qel", QEL_REFUSAL),
    ("", "public", "schema 'public' is PostgreSQL's default schema, not a queue-storage substrate"),
    ("CREATE SCHEMA app; CREATE TABLE app.orders (id int)", "app",
     "schema 'app' exists but is not a queue-storage substrate; --reset only drops a substrate."),
    ("prepared", "qel_exp", "schema 'qel_exp' is the substrate the storage transition targets (state 'prepared')"),
    ("active", "qel_exp", "schema 'qel_exp' is the active queue-storage substrate"),
    ("marker", "qel_exp", "schema 'qel_exp' is the active queue-storage substrate"),
    ("", "9x", 'Error: Validation("invalid SQL identifier: 9x")\n'),
])
def test_refused_reset_drops_nothing(migrated_db, setup, schema, error):
    assert storage(migrated_db, "prepare-queue-storage-schema", "--schema", "qel_exp").returncode == 0
    if setup in ("prepared", "active"):
        assert storage(migrated_db, "prepare", "--engine", "queue_storage",
                       "--details", '{"schema": "qel_exp"}').returncode == 0
    if setup == "active":
        add_runtime(migrated_db, "queue_storage", "queue_storage_target")
        assert storage(migrated_db, "enter-mixed-transition").returncode == 0
    if setup == "marker":  # a marker row left behind that the state row no longer names
        with migrated_db.connect() as conn:
            conn.execute("INSERT INTO qel.runtime_storage_backends (backend, schema_name) VALUES ('queue_storage', 'qel_exp')")
    elif setup not in ("prepared", "active") and setup:
        with migrated_db.connect() as conn:
            conn.execute(setup)
    before = schema_dump(migrated_db)
    r = storage(migrated_db, "prepare-queue-storage-schema", "--schema", schema, "--reset")
    assert (r.returncode, r.stdout) == (1, ""), r.stderr
    assert r.stderr.startswith("Error: ") and error in r.stderr, r.stderr
    assert r.stderr.count("\n") == 1
    assert schema_dump(migrated_db) == before


@pytest.mark.parametrize("args, error", [
    (["--schema", "Qel_exp"], 'Error: Validation("invalid SQL identifier: Qel_exp")\n'),
    (["--schema", "s", "--queue-slot-count", "3"], 'Error: Validation("queue storage requires at least 4 queue slots")\n'),
    (["--schema", "s", "--lease-slot-count", "1"], 'Error: Validation("queue storage requires at least 2 lease slots")\n'),
    (["--queue-slot-count", "32"], 'Error: Validation("the default `qel` queue-storage schema must use the default '
                                   'slot counts and lease_claim_receipts=true")\n'),
])
def test_invalid_substrate_configuration_runs_no_statement(migrated_db, args, error):
    before = schema_dump(migrated_db)
    r = storage(migrated_db, "prepare-queue-storage-schema", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", error)
    assert schema_dump(migrated_db) == before


@pytest.mark.parametrize("args", [
    ["--queue-slot-count", "-1"], ["--queue-slot-count", "many"], ["--lease-slot-count", "4294967296"], ["--bogus"],
])
def test_slot_counts_the_parser_refuses(args):
    r = run_qel("storage", "prepare-queue-storage-schema", *args)
    assert (r.returncode, r.stdout) == (2, "")


def test_failed_install_after_reset_says_the_schema_is_gone(migrated_db):
    assert storage(migrated_db, "prepare-queue-storage-schema", "--schema", "qel_exp").returncode == 0
    # Another install of the same schema holds its lock; this run gives up.
    impatient = migrated_db.url + "&options=-c%20lock_timeout%3D500"
    with migrated_db.connect() as holder:
        holder.execute("SELECT pg_advisory_lock(hashtextextended('qel.queue_storage.install:qel_exp', 0))")
        r = run_qel("--database-url", impatient, "storage", "prepare-queue-storage-schema", "--schema", "qel_exp",
                    "--reset")
    assert (r.returncode, r.stdout) == (1, "")
    lines = r.stderr.splitlines()
    assert lines[-2] == (
        "storage prepare-queue-storage-schema: --reset dropped schema 'qel_exp' and installing it again failed, so "
        "the schema does not exist now. Fix the error below, then run `qel storage prepare-queue-storage-schema "
        "--schema qel_exp --queue-slot-count 16 --lease-slot-count 8` to install it.")
    assert lines[-1].startswith("Error: Database(") and "lock timeout" in lines[-1]
    assert migrated_db.scalar("SELECT count(*) FROM pg_namespace WHERE nspname = 'qel_exp'") == 0
    r = storage(migrated_db, "prepare-queue-storage-schema", "--schema", "qel_exp")
    assert r.returncode == 0, r.stderr
    assert is_substrate(migrated_db, "qel_exp")


def test_rebuild_terminal_counters(migrated_db):
    r = storage(migrated_db, "rebuild-terminal-counters")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", 'Error: "no active queue-storage schema; nothing to rebuild"\n')

    enter_mixed_transition(migrated_db)
    with migrated_db.connect() as conn:
        for job_id in (1, 2, 257):
            conn.execute("INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, state,"
                         " priority, lane_seq) VALUES (0, 0, %s, 'k', 'mail', 'failed', 2, %s)", (job_id, job_id))
        conn.execute("INSERT INTO qel.queue_terminal_count_deltas (ready_slot, ready_generation, queue, priority,"
                     " enqueue_shard, counter_bucket, terminal_delta) VALUES (0, 0, 'mail', 2, 0, 1, 40)")
    r = storage(migrated_db, "rebuild-terminal-counters")
    assert (r.returncode, r.stdout) == (0, ""), r.stderr
    assert r.stderr.endswith("rebuilt terminal counters in schema 'qel': 2 folded counter row(s) populated from "
                             "terminal_jobs; pending deltas cleared\n")
    # The rebuild's steps as they end, with their counts and durations.
    assert re.findall(r" INFO qel_model::\w+: (.*?)(?: \w+_ms=\d+)?$", r.stderr, re.M) == [
        "Rebuilding terminal counters schema=qel", "Terminal counter rebuild holds its locks schema=qel",
        "Terminal rows recounted schema=qel terminal_rows=3 counter_rows=2",
        "Terminal counters rebuilt schema=qel counter_rows=2"]
    assert migrated_db.scalar("SELECT count(*) FROM qel.queue_terminal_count_deltas") == 0
    assert migrated_db.scalar("SELECT sum(live_terminal_count) FROM qel.queue_terminal_live_counts") == 3

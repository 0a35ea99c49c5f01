"""`qel migrate`: printing, extracting and applying the catalogue."""
import concurrent.futures
import os
import pathlib
import re
import subprocess

import pytest

from conftest import run_qel

# Advisory locks held in this database (pg_locks spans the whole cluster,
# where other tests run at the same time).
ADVISORY_LOCKS = ("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                  "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")
HEADER = re.compile(r"^-- Migration V(\d+): (.*)$", re.M)
# Every header, the program's own schema's included ("qel_admin_V1", ...).
ANY_HEADER = re.compile(r"^-- Migration ((?:qel_admin_)?V\d+): ", re.M)
SHARED = [f"V{v}" for v in [*range(1, 8), *range(9, 41)]]
# The program's own versions, as its catalogue lists them.
ADMIN = [f"qel_admin_V{line.split(chr(9))[0]}" for line in (
    pathlib.Path(os.environ["QEL_SOURCE_DIR"]) / "qel-model/migrations/admin/catalogue.tsv").read_text().splitlines()
    if line and not line.startswith("#")]


def versions_printed(stdout):
    return [int(v) for v, _ in HEADER.findall(stdout)]


def test_sql_prints_the_whole_catalogue_without_a_database():
    r = run_qel("migrate", "--sql")
    assert r.returncode == 0, r.stderr
    assert versions_printed(r.stdout) == [*range(1, 8), *range(9, 41)]
    # every text ends with a newline, so two empty lines follow each entry
    assert r.stdout.endswith(";\n\n\n")
    assert "-- Migration V1: Canonical schema with UI indexes\n" in r.stdout
    # the program's own schema follows the shared catalogue
    assert ANY_HEADER.findall(r.stdout) == SHARED + ADMIN


@pytest.mark.parametrize("args, stdout_versions, stderr, status", [
    (["--version", "1"], [1], "", 0),
    (["--version", "40"], [40], "", 0),
    (["--version", "27"], [27], "", 0),
    (["--version", "8"], [], "", 0),
    (["--version", "0"], [], "Version 0 is out of range. Valid versions: 1..40\n", 1),
    (["--version", "41"], [], "Version 41 is out of range. Valid versions: 1..40\n", 1),
    (["--from", "5", "--to", "5"], [], "No migrations in range (5, 5].\n", 0),
    (["--from", "7", "--to", "8"], [], "", 0),
    (["--from", "6", "--to", "9"], [7, 9], "", 0),
    (["--from", "-5", "--to", "1"], [1], "", 0),
    (["--from", "40"], [], "No migrations in range (40, 40].\n", 0),
])
def test_sql_ranges(args, stdout_versions, stderr, status):
    r = run_qel("migrate", "--sql", *args)
    assert (r.returncode, r.stderr) == (status, stderr)
    assert versions_printed(r.stdout) == stdout_versions
    if status == 0 and not stdout_versions and not stderr:
        assert r.stdout == "No migrations matched the selected range.\n"


def test_composite_entry_runs_earlier_texts_first():
    own = {v: run_qel("migrate", "--sql", "--version", str(v)).stdout for v in (22, 23, 27)}
    body = lambda out: out.split("\n", 1)[1][:-2]  # strip the header line and the two trailing newlines
    # 27 = text 23, text 22, own text 27, joined with one newline
    assert body(own[27]).startswith(body(own[23]) + "\n" + body(own[22]) + "\n")


def test_extract_writes_one_file_per_entry_inside_the_directory(tmp_path):
    target = tmp_path / "nested" / "out"
    r = run_qel("migrate", "--extract-to", str(target))
    assert r.returncode == 0, r.stderr
    files = sorted(p for p in tmp_path.rglob("*") if p.is_file())
    assert len(files) == 39 + len(ADMIN)
    assert (target / "qel_admin_V1__Accounts,_tokens_and_the_audit_trail.sql").exists()
    assert all(p.parent == target for p in files)
    first = target / "V1__Canonical_schema_with_UI_indexes.sql"
    assert f"Extracted: {first}\n" in r.stdout
    assert (target / "V17__Shard_queue_enqueue_heads_queue_claim_heads_ready_entries_by_enqueue_shard.sql").exists()
    sql = run_qel("migrate", "--sql", "--version", "1").stdout
    assert first.read_text() + "\n\n" == sql.split("\n", 1)[1]


def test_extract_reports_a_failed_write(tmp_path):
    target = tmp_path / "out"
    target.mkdir()
    # A small file is only written when the stream is flushed at close.
    (target / "V3__Maintenance_loop_health_in_runtime_snapshots.sql").symlink_to("/dev/full")
    r = run_qel("migrate", "--extract-to", str(target), "--version", "3")
    assert r.returncode == 1, r.stdout
    assert "Extracted" not in r.stdout
    assert r.stderr.startswith("Error: Os {")


def test_sql_wins_over_extract(tmp_path):
    r = run_qel("migrate", "--sql", "--extract-to", str(tmp_path / "x"), "--version", "2")
    assert r.returncode == 0 and versions_printed(r.stdout) == [2]
    assert not (tmp_path / "x").exists()


def test_extract_into_a_file_fails_with_status_1(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    r = run_qel("migrate", "--extract-to", str(blocker))
    assert r.returncode == 1
    assert r.stderr.startswith("Error: ")


def test_apply_on_empty_database_then_again(empty_db):
    r = run_qel("--database-url", empty_db.url, "migrate")
    assert (r.returncode, r.stdout) == (0, "Migrations applied successfully.\n"), r.stderr
    applying = re.findall(r"Applying migration version=(\d+)", r.stderr)
    assert [int(v) for v in applying] == [*range(1, 8), *range(9, 41)]
    assert empty_db.scalar("SELECT count(*) FROM qel.schema_version") == 39
    assert empty_db.scalar("SELECT max(version) FROM qel.schema_version") == 40

    r = run_qel("--database-url", empty_db.url, "migrate")
    assert (r.returncode, r.stdout) == (0, "Migrations applied successfully.\n")
    assert "Applying migration" not in r.stderr
    assert "Schema is up to date version=40" in r.stderr

    r = run_qel("--database-url", empty_db.url, "migrate", "--pending", "--sql")
    assert (r.returncode, r.stdout) == (0, "Schema is up to date (version 40).\n")
    assert empty_db.scalar("SELECT array_agg(version) FROM qel_admin.schema_version") == list(range(1, len(ADMIN) + 1))


def test_own_schema_after_the_shared_catalogue_in_pending_sql_and_apply(empty_db):
    r = run_qel("--database-url", empty_db.url, "migrate", "--pending", "--sql")
    assert ANY_HEADER.findall(r.stdout) == SHARED + ADMIN
    r = run_qel("--database-url", empty_db.url, "migrate")
    assert r.returncode == 0, r.stderr
    applied = re.findall(r"Applying (qel_admin )?migration version=(\d+)", r.stderr)
    own = [v for s, v in applied if s]
    assert own == [str(v) for v in range(1, len(ADMIN) + 1)] and applied[-len(ADMIN):] == [("qel_admin ", v) for v in own]
    # a database whose shared schema exists but not the program's own
    with empty_db.connect() as conn:
        conn.execute("DROP SCHEMA qel_admin CASCADE")
    r = run_qel("--database-url", empty_db.url, "migrate", "--pending", "--sql")
    assert (r.returncode, ANY_HEADER.findall(r.stdout)) == (0, ADMIN)
    r = run_qel("--database-url", empty_db.url, "migrate")
    assert r.returncode == 0, r.stderr
    assert "Schema is up to date version=40" in r.stderr
    assert re.findall(r"Applying (?:qel_admin )?migration version=(\d+)", r.stderr) == [
        str(v) for v in range(1, len(ADMIN) + 1)
    ]
    assert empty_db.scalar("SELECT count(*) FROM qel_admin.keys") == 1
    r = run_qel("--database-url", empty_db.url, "migrate")
    assert f"Schema qel_admin is up to date version={len(ADMIN)}" in r.stderr and "Applying" not in r.stderr


@pytest.mark.parametrize("args", [["--version", "40"], ["--from", "39"], ["--to", "40"]])
def test_shared_version_ranges_leave_the_own_schema_out(args):
    r = run_qel("migrate", "--sql", *args)
    assert "qel_admin" not in "".join(ANY_HEADER.findall(r.stdout))


def test_concurrent_runs_all_succeed_and_apply_each_entry_once(empty_db):
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda _: run_qel("--database-url", empty_db.url, "migrate"), range(8)))
    assert [r.returncode for r in results] == [0] * 8, [r.stderr for r in results if r.returncode]
    applied = sum(len(re.findall(r"Migration applied version=", r.stderr)) for r in results)
    assert applied == 39
    assert sum(len(re.findall(r"qel_admin migration applied version=", r.stderr)) for r in results) == len(ADMIN)
    assert empty_db.scalar("SELECT count(*) FROM qel.schema_version") == 39
    # the lock is released: nobody still holds it
    assert empty_db.scalar(ADVISORY_LOCKS) == 0


def test_newer_database_is_refused_and_nothing_applied(migrated_db):
    with migrated_db.connect() as conn:
        conn.execute("INSERT INTO qel.schema_version (version, description) VALUES (41, 'from the future')")
    r = run_qel("--database-url", migrated_db.url, "migrate")
    assert r.returncode == 1
    assert r.stderr.endswith("Error: SchemaNotMigrated { expected: 40, found: 41 }\n")
    assert "too old for the database schema" in r.stderr
    assert migrated_db.scalar(ADVISORY_LOCKS) == 0


def test_forward_compatible_version_43(migrated_db):
    with migrated_db.connect() as conn:
        conn.execute("INSERT INTO qel.schema_version (version, description) VALUES (43, 'newer')")
    r = run_qel("--database-url", migrated_db.url, "migrate")
    assert r.returncode == 0, r.stderr
    assert "Schema is newer but forward-compatible; no migrations to apply schema_version=43" in r.stderr
    with migrated_db.connect() as conn:
        conn.execute("CREATE SCHEMA other; CREATE TABLE other.ring_cursor_authority (singleton bool, authority text)")
        conn.execute("INSERT INTO other.ring_cursor_authority VALUES (true, 'sequences')")
    r = run_qel("--database-url", migrated_db.url, "migrate")
    assert r.returncode == 1
    assert "SchemaNotMigrated { expected: 40, found: 43 }" in r.stderr


@pytest.mark.parametrize("newer_shared_version, definitions_brought", [(None, True), (43, False)])
def test_own_schema_brings_shared_definitions_only_at_our_shared_version(empty_db, newer_shared_version,
                                                                       definitions_brought):
    # The shared catalogue as an older release left it (without the kept-rows
    # function of the jobs view), or as a newer program left it at a version
    # past ours; our own schema comes later.
    stage(empty_db, 40)
    with empty_db.connect() as conn:
        conn.execute("DROP FUNCTION qel.write_kept_jobs()")
        if newer_shared_version:
            conn.execute("INSERT INTO qel.schema_version (version, description) VALUES (%s, 'newer')",
                         (newer_shared_version,))
    r = run_qel("--database-url", empty_db.url, "migrate")
    assert r.returncode == 0, r.stderr
    assert "Applying qel_admin migration version=3" in r.stderr
    assert empty_db.scalar("SELECT to_regprocedure('qel.write_kept_jobs()') IS NOT NULL") == definitions_brought


def test_legacy_numbering_is_normalised(empty_db):
    # A history two higher than ours: version 5 recorded, without the marker
    # table that our version 4 creates.
    assert run_qel("--database-url", empty_db.url, "migrate").returncode == 0
    with empty_db.connect() as conn:
        conn.execute("DROP TABLE qel.queue_state_counts CASCADE")
        conn.execute("DELETE FROM qel.schema_version WHERE version > 5")
    # --pending reports without writing
    r = run_qel("--database-url", empty_db.url, "migrate", "--pending", "--sql")
    assert r.returncode == 0
    assert versions_printed(r.stdout)[0] == 4
    assert empty_db.scalar("SELECT max(version) FROM qel.schema_version") == 5
    # the run renumbers, then re-applies from 4 (which recreates the marker)
    r = run_qel("--database-url", empty_db.url, "migrate")
    assert r.returncode == 0, r.stderr
    assert "Normalizing legacy version numbering old_version=5 new_version=3" in r.stderr
    assert re.findall(r"Applying migration version=(\d+)", r.stderr)[0] == "4"
    assert empty_db.scalar("SELECT count(*) FROM qel.schema_version") == 39


def stage(db, to):
    """Applies entries up to `to` as an operator would: the printed SQL, through a client."""
    r = run_qel("migrate", "--sql", "--to", str(to))
    assert r.returncode == 0, r.stderr
    with db.connect() as conn:
        conn.execute(r.stdout)


def schema_of(db):
    """The schema as pg_dump prints it, without its random restrict key."""
    out = subprocess.run(["pg_dump", "--schema-only", "-d", db.url], capture_output=True, text=True, check=True)
    return [line for line in out.stdout.splitlines() if not line.startswith(("\\restrict", "\\unrestrict"))]


@pytest.mark.parametrize("staged_at, damage, old_version, new_version", [
    # An older release's history up to 10 over our entries 1 to 3: it lacks
    # the admin caches that our version 4 creates.
    (3, "INSERT INTO qel.schema_version (version, description) "
        "SELECT v, 'older release ' || v FROM generate_series(4, 10) AS v", 10, 4),
    # Version 2 recorded, its table gone: not a legacy history.
    (2, "DROP TABLE qel.runtime_instances", None, None),
])
def test_histories_without_their_objects_migrate_in_one_run(empty_db, migrated_db, staged_at, damage,
                                                           old_version, new_version):
    stage(empty_db, staged_at)
    with empty_db.connect() as conn:
        conn.execute(damage)
    r = run_qel("--database-url", empty_db.url, "migrate")
    assert (r.returncode, r.stdout) == (0, "Migrations applied successfully.\n"), r.stderr
    if old_version:
        assert (f"Normalizing legacy version numbering old_version={old_version} new_version={new_version}"
                in r.stderr)
    applied = [int(v) for v in re.findall(r"Applying migration version=(\d+)", r.stderr)]
    assert applied[0] == (new_version or staged_at) + 1
    assert empty_db.scalar("SELECT string_agg(version::text, ',' ORDER BY version) FROM qel.schema_version") == \
        ",".join(str(v) for v in [*range(1, 8), *range(9, 41)])
    assert empty_db.scalar("SELECT count(*) FROM qel.schema_version WHERE description LIKE 'older release%'") == 0
    # the same schema as a database migrated from nothing
    assert schema_of(empty_db) == schema_of(migrated_db)


def test_failing_text_leaves_nothing_and_rerun_continues(empty_db):
    with empty_db.connect() as conn:
        # A version table of the wrong shape: version 1's text creates its
        # objects, then fails on its last statement, the version record.
        conn.execute("CREATE SCHEMA qel")
        conn.execute("CREATE TABLE qel.schema_version (version int PRIMARY KEY)")
    r = run_qel("--database-url", empty_db.url, "migrate")
    assert r.returncode == 1
    assert r.stderr.rstrip().splitlines()[-1].startswith("Error: Database(")
    assert empty_db.scalar("SELECT to_regclass('qel.jobs_hot') IS NULL")
    assert empty_db.scalar(ADVISORY_LOCKS) == 0
    with empty_db.connect() as conn:
        conn.execute("DROP TABLE qel.schema_version")
    r = run_qel("--database-url", empty_db.url, "migrate")
    assert r.returncode == 0, r.stderr
    assert empty_db.scalar("SELECT count(*) FROM qel.schema_version") == 39


def test_unique_violation_in_a_text_is_reported_as_the_servers_error(empty_db):
    with empty_db.connect() as conn:
        # A version table that already has version 1's description: its
        # record fails as a unique violation, which is no conflict of the
        # operator's and keeps the server's message.
        conn.execute("CREATE SCHEMA qel")
        conn.execute("CREATE TABLE qel.schema_version (version int PRIMARY KEY, description text UNIQUE, "
                     "applied_at timestamptz DEFAULT now())")
        conn.execute("INSERT INTO qel.schema_version VALUES (0, 'Canonical schema with UI indexes')")
    r = run_qel("--database-url", empty_db.url, "migrate")
    assert r.returncode == 1
    last = r.stderr.rstrip().splitlines()[-1]
    assert last.startswith("Error: Database(DbError { kind: Server, message: \"duplicate key value"), last
    assert 'code: "23505"' in last

"""`qel auth` and `qel audit`: principals, tokens and the audit trail from the command line."""
import getpass
import json
import os
import pwd
import re

import pytest

from conftest import run_qel

PASSWORD = "correct horse battery"


def qel(db, *args, stdin=None):
    import subprocess
    from conftest import QEL_BIN
    env = {k: v for k, v in os.environ.items() if k not in ("DATABASE_URL", "SPDLOG_LEVEL", "NO_COLOR")}
    return subprocess.run([QEL_BIN, "--database-url", db.url, *args], capture_output=True, text=True, env=env,
                          input=stdin, timeout=120)


def os_user():
    return pwd.getpwuid(os.geteuid()).pw_name


def audit_rows(db):
    with db.connect() as conn:
        return conn.execute("SELECT principal, principal_kind, action, outcome, target, rows_affected "
                            "FROM qel_admin.audit_log ORDER BY id").fetchall()


def test_add_user_reads_the_password_from_stdin_and_hashes_it(migrated_db):
    r = qel(migrated_db, "auth", "add-user", "ann", "--role", "viewer", stdin=PASSWORD + "\n")
    assert (r.returncode, r.stdout) == (0, "Added viewer 'ann'\n"), r.stderr
    stored = migrated_db.scalar("SELECT password_hash FROM qel_admin.principals WHERE name = 'ann'")
    assert stored.startswith("$argon2id$") and PASSWORD not in stored
    assert audit_rows(migrated_db) == [(os_user(), "os_user", "auth.add_user", "ok",
                                        {"name": "ann", "role": "viewer"}, 1)]


@pytest.mark.parametrize("args, stdin, error", [
    (["bad name", "--role", "viewer"], PASSWORD, "a name is 1 to 64 characters of A-Za-z0-9._@-"),
    (["x" * 65, "--role", "viewer"], PASSWORD, "a name is 1 to 64 characters of A-Za-z0-9._@-"),
    (["ann", "--role", "admin"], PASSWORD, "unknown role 'admin' (expected viewer or operator)"),
    (["ann", "--role", "viewer"], "short", "a password needs at least 12 bytes"),
    (["ann", "--role", "viewer"], "x" * 1025, "a password may have at most 1024 bytes"),
])
def test_add_user_refusals_change_nothing(migrated_db, args, stdin, error):
    r = qel(migrated_db, "auth", "add-user", *args, stdin=stdin + "\n")
    assert r.returncode == 1
    assert r.stderr == f'Error: "{error}"\n'
    assert migrated_db.scalar("SELECT count(*) FROM qel_admin.principals") == 0


def test_a_second_principal_of_the_same_name_is_a_conflict(migrated_db):
    assert qel(migrated_db, "auth", "add-user", "ann", "--role", "viewer", stdin=PASSWORD).returncode == 0
    r = qel(migrated_db, "auth", "add-user", "ann", "--role", "operator", stdin=PASSWORD)
    assert r.returncode == 1 and "UniqueConflict" in r.stderr
    assert migrated_db.scalar("SELECT role FROM qel_admin.principals") == "viewer"


def test_tokens_are_shown_once_and_stored_as_keyed_hashes(migrated_db):
    qel(migrated_db, "auth", "add-user", "bot", "--role", "operator", stdin=PASSWORD)
    r = qel(migrated_db, "auth", "add-token", "bot", "--label", "deploy")
    assert r.returncode == 0, r.stderr
    token = r.stdout.splitlines()[-1]
    assert re.fullmatch(r"qel_[0-9a-f]{64}", token)
    stored = migrated_db.scalar("SELECT hash FROM qel_admin.tokens")
    assert len(stored) == 32 and token[4:] not in bytes(stored).hex()

    listed = qel(migrated_db, "auth", "list", "--json")
    assert listed.returncode == 0
    row = json.loads(listed.stdout)
    assert (row["name"], row["role"], row["has_password"]) == ("bot", "operator", True)
    assert [(t["label"], t["last_used_at"]) for t in row["tokens"]] == [("deploy", None)]
    assert token not in listed.stdout

    token_id = row["tokens"][0]["id"]
    assert qel(migrated_db, "auth", "revoke-token", str(token_id)).stdout == f"Revoked token {token_id}\n"
    assert migrated_db.scalar("SELECT count(*) FROM qel_admin.tokens") == 0
    r = qel(migrated_db, "auth", "revoke-token", str(token_id))
    assert (r.returncode, r.stderr) == (1, f'Error: Validation("no token with id {token_id}")\n')


def test_logout_everywhere_and_remove(migrated_db):
    qel(migrated_db, "auth", "add-user", "ann", "--role", "viewer", stdin=PASSWORD)
    before = migrated_db.scalar("SELECT session_generation FROM qel_admin.principals")
    assert qel(migrated_db, "auth", "logout-everywhere", "ann").returncode == 0
    assert migrated_db.scalar("SELECT session_generation FROM qel_admin.principals") == before + 1
    assert qel(migrated_db, "auth", "remove", "ann").stdout == "Removed 'ann'\n"
    r = qel(migrated_db, "auth", "remove", "ann")
    assert (r.returncode, r.stderr) == (1, 'Error: Validation("no principal named ann")\n')
    assert [a for _, _, a, _, _, _ in audit_rows(migrated_db)] == [
        "auth.add_user", "auth.logout_everywhere", "auth.remove_user"]


def test_audit_list_filters_pages_and_prunes(migrated_db):
    for name in ("a1", "a2", "a3"):
        qel(migrated_db, "auth", "add-user", name, "--role", "viewer", stdin=PASSWORD)
    with migrated_db.connect() as conn:
        conn.execute("UPDATE qel_admin.audit_log SET at = now() - interval '100 days' "
                     "WHERE target->>'name' = 'a1'")
    r = qel(migrated_db, "audit", "list", "--json")
    rows = [json.loads(line) for line in r.stdout.splitlines()]
    assert [row["target"]["name"] for row in rows] == ["a3", "a2", "a1"]  # newest first
    assert rows[0]["principal_kind"] == "os_user"

    page = [json.loads(line) for line in qel(migrated_db, "audit", "list", "--json", "--limit", "2").stdout.splitlines()]
    rest = qel(migrated_db, "audit", "list", "--json", "--before-id", str(page[-1]["id"])).stdout.splitlines()
    assert [json.loads(line)["target"]["name"] for line in rest] == ["a1"]
    text = qel(migrated_db, "audit", "list", "--limit", "2").stdout
    assert f"Older rows: --before-id {page[-1]['id']}\n" in text

    assert qel(migrated_db, "audit", "list", "--json", "--principal", "nobody").stdout == ""
    assert len(qel(migrated_db, "audit", "list", "--json", "--action", "auth.add_user").stdout.splitlines()) == 3
    since = qel(migrated_db, "audit", "list", "--json", "--since", "2000-01-01T00:00:00Z").stdout
    assert len(since.splitlines()) == 3

    r = qel(migrated_db, "audit", "prune", "--older-than", "90d")
    assert (r.returncode, r.stdout) == (0, "Pruned 1 audit rows\n"), r.stderr
    names = [json.loads(line)["target"].get("name") for line in qel(migrated_db, "audit", "list", "--json").stdout.splitlines()]
    assert names == [None, "a3", "a2"]  # the prune itself is recorded


@pytest.mark.parametrize("args, error", [
    (["audit", "prune", "--older-than", "90x"], "unknown unit 'x' (expected ms/s/m/h/d)"),
    (["audit", "prune"], "--older-than is required"),
    (["audit", "list", "--before-id", "x"], "not a whole number"),
])
def test_audit_usage_errors(args, error):
    r = run_qel(*args)
    assert r.returncode == 2 and error in r.stderr


def test_auth_without_the_program_schema_is_an_error(migrated_db):
    with migrated_db.connect() as conn:
        conn.execute("DROP SCHEMA qel_admin CASCADE")
    r = qel(migrated_db, "auth", "list")
    assert r.returncode == 1 and "qel_admin" in r.stderr

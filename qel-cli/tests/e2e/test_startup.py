"""Start-up, parsing and exit statuses of the qel binary."""
import os
import pty
import subprocess
import urllib.parse

import pytest

from conftest import ADMIN_URL, QEL_BIN, run_qel

MISSING_URL = ('Error: "DATABASE_URL is required for this command. '
               'Set --database-url or DATABASE_URL env var."\n')


def test_version_and_help_go_to_stdout_with_status_0():
    for args in (["--version"], ["-V"]):
        r = run_qel(*args)
        assert (r.returncode, r.stdout.strip()) == (0, "qel 0.6.2")
    for args in (["--help"], ["-h"], ["help"], ["help", "migrate"], ["job", "help"], ["migrate", "--help"]):
        r = run_qel(*args)
        assert r.returncode == 0, (args, r.stderr)
        assert "Usage" in r.stdout or "USAGE" in r.stdout.upper(), args


@pytest.mark.parametrize("args, about, usage", [
    (["help", "migrate"], "Run database migrations", "Usage: qel migrate"),
    (["migrate", "--help"], "Run database migrations", "Usage: qel migrate"),
    (["job", "help"], "Job management", "Usage: qel job"),
    (["help", "dlq"], "Dead Letter Queue management", "Usage: qel dlq"),
    (["help"], "Qel \u2014 Postgres-native background job queue", "Usage: qel"),
])
def test_help_requests_show_the_named_command(args, about, usage):
    r = run_qel(*args)
    assert r.returncode == 0
    assert r.stdout.startswith(about), r.stdout
    assert usage in r.stdout


def test_no_arguments_prints_help_on_stderr_with_status_2():
    r = run_qel()
    assert r.returncode == 2
    assert r.stdout == ""
    assert "migrate" in r.stderr and "Run database migrations" in r.stderr


def test_top_level_help_lists_the_nine_commands_in_order():
    out = run_qel("--help").stdout
    words = ["migrate", "job", "queue", "cron", "storage", "dlq", "batch-ops", "serve", "callbacks"]
    positions = [out.index("\n  " + w) for w in words]
    assert positions == sorted(positions)
    for about in ["Job management", "Queue management", "Cron/periodic job management",
                  "Storage transition management", "Dead Letter Queue management",
                  "Durable batch operation management", "Start the web UI server",
                  "Callback receiver subcommands"]:
        assert about in out


@pytest.mark.parametrize("args", [
    ["--database-url", "X", "bogus"],
    ["bogus"],
    ["migrate", "--database-url", "X"],     # the option stands before the command word only
    ["migrate", "--version", "99999999999"],  # does not fit 32 bits
    ["migrate", "--version", "abc"],
    ["migrate", "--version", "3", "--from", "1"],
    ["migrate", "--pending", "--from", "1"],
    ["migrate", "--unknown"],
    ["--database-url"],
    ["job"],                                # a group without a subcommand
    ["dlq"],
])
def test_rejected_command_lines_exit_2_on_stderr(args):
    r = run_qel(*args)
    assert r.returncode == 2, (args, r.stdout, r.stderr)
    assert r.stdout == ""
    assert r.stderr.strip()


def test_group_without_subcommand_prints_its_own_help():
    r = run_qel("job")
    assert r.returncode == 2
    assert "Job management" in r.stderr and "Usage: qel job" in r.stderr


def test_missing_database_url_is_one_error_line_with_status_1():
    r = run_qel("migrate")
    assert (r.returncode, r.stderr, r.stdout) == (1, MISSING_URL, "")


@pytest.mark.parametrize("args, env", [
    (["--database-url", ""], {}),
    (["--database-url", "  \t"], {}),
    (["--database-url", "postgresql://"], {}),
    (["--database-url", "postgres://"], {}),
    ([], {"DATABASE_URL": ""}),
    ([], {"DATABASE_URL": "  "}),
    ([], {"DATABASE_URL": "postgresql://"}),
    (["--database-url", " "], {"DATABASE_URL": " "}),
])
def test_empty_database_url_is_missing_not_libpq_defaults(empty_db, args, env):
    # libpq's own variables point at a real database, which an empty URL
    # would silently select.
    params = urllib.parse.parse_qs(urllib.parse.urlsplit(ADMIN_URL).query)
    defaults = {"PGHOST": params["host"][0], "PGUSER": "postgres", "PGDATABASE": empty_db.name}
    for command in (["migrate"], ["migrate", "--pending", "--sql"]):
        r = run_qel(*args, *command, env={**defaults, **env})
        assert (r.returncode, r.stderr, r.stdout) == (1, MISSING_URL, ""), command
    assert not empty_db.scalar("SELECT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = 'qel')")


def test_database_url_option_wins_over_environment(empty_db):
    r = run_qel("--database-url", empty_db.url, "migrate", "--pending", "--sql",
                env={"DATABASE_URL": "postgresql://nobody@/nowhere?host=/nonexistent"})
    assert r.returncode == 0, r.stderr
    r = run_qel("migrate", "--pending", "--sql", env={"DATABASE_URL": empty_db.url})
    assert r.returncode == 0, r.stderr


def test_unreachable_database_is_a_database_error_with_status_1():
    r = run_qel("--database-url", "postgresql://nobody@/nowhere?host=/nonexistent-dir", "migrate")
    assert r.returncode == 1
    assert r.stderr.startswith("Error: DbError { kind: Connection")


def test_log_lines_go_to_stderr_and_follow_the_filter(empty_db):
    r = run_qel("--database-url", empty_db.url, "migrate", env={"NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    assert r.stdout == "Migrations applied successfully.\n"
    assert " INFO qel_model::migrations: Applying migration version=1 " in r.stderr
    assert "\x1b[" not in r.stderr

    r = run_qel("--database-url", empty_db.url, "migrate", env={"SPDLOG_LEVEL": "warn"})
    assert (r.returncode, r.stderr) == (0, "")

    r = run_qel("--database-url", empty_db.url, "migrate", env={"SPDLOG_LEVEL": "no=such=thing"})
    assert "Schema is up to date version=40" in r.stderr


def stderr_on_a_terminal(*args, env):
    """Runs the binary with standard error on a pseudo-terminal; returns the
    exit status and what the terminal received."""
    # COLORTERM would claim colour for any TERM.
    unset = ("DATABASE_URL", "SPDLOG_LEVEL", "NO_COLOR", "COLORTERM")
    full_env = {k: v for k, v in os.environ.items() if k not in unset}
    full_env.update(env)
    controller, terminal = pty.openpty()
    try:
        proc = subprocess.Popen([QEL_BIN, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=terminal, env=full_env)
    finally:
        os.close(terminal)
    received = b""
    try:
        while chunk := os.read(controller, 4096):
            received += chunk
    except OSError:  # EIO: every writer has closed the terminal
        pass
    finally:
        os.close(controller)
    proc.stdout.read()
    return proc.wait(timeout=60), received.decode()


# Colour only where a person reads it: a colour terminal, NO_COLOR unset or
# empty. A file or a pipe gets plain text whatever NO_COLOR says.
@pytest.mark.parametrize("terminal, env, coloured", [
    (True, {"TERM": "xterm-256color"}, True),
    (True, {"TERM": "xterm-256color", "NO_COLOR": ""}, True),
    (True, {"TERM": "xterm-256color", "NO_COLOR": "1"}, False),
    (True, {"TERM": "dumb"}, False),
    (False, {"TERM": "xterm-256color"}, False),
    (False, {"TERM": "xterm-256color", "NO_COLOR": ""}, False),
])
def test_log_colour_only_on_a_terminal(migrated_db, terminal, env, coloured):
    args = ("--database-url", migrated_db.url, "migrate")
    if terminal:
        status, stderr = stderr_on_a_terminal(*args, env=env)
    else:
        r = run_qel(*args, env=env)
        status, stderr = r.returncode, r.stderr
    assert status == 0, stderr
    assert "Schema is up to date version=40" in stderr
    assert ("\x1b[" in stderr) == coloured, stderr

"""`qel cron`: the schedule table and removal by name."""
import pytest

from conftest import run_qel

HEADER = ("NAME                      CRON                 TIMEZONE     MISSED       "
          "KIND                      QUEUE     \n")


def test_list_of_an_empty_table(migrated_db):
    r = run_qel("--database-url", migrated_db.url, "cron", "list")
    assert (r.returncode, r.stdout, r.stderr) == (0, "No cron job schedules found.\n", "")


def test_list_prints_the_table_and_the_count(migrated_db):
    with migrated_db.connect() as conn:
        conn.execute("INSERT INTO qel.cron_jobs (name, cron_expr, timezone, kind, queue, missed_fire_policy) VALUES "
                     "('nightly-report', '0 2 * * *', 'Europe/Berlin', 'report', 'default', 'catch_up'), "
                     "('a-schedule-with-a-very-long-name', '*/5 * * * *', 'UTC', 'ping', 'q', 'coalesce'), "
                     "('\u00e9t\u00e9', '@daily', 'Asia/Kolkata', 'k\u00e9', 'mail', 'coalesce')")
    r = run_qel("--database-url", migrated_db.url, "cron", "list")
    assert r.returncode == 0, r.stderr
    assert len(HEADER) == 110
    # Widths count characters; a longer value shifts the rest of its line.
    assert r.stdout == (
        HEADER
        + "a-schedule-with-a-very-long-name */5 * * * *          UTC          coalesce     ping                      q         \n"
        + "nightly-report            0 2 * * *            Europe/Berlin catch_up     report                    default   \n"
        + "\u00e9t\u00e9                       @daily               Asia/Kolkata coalesce     k\u00e9                        mail      \n"
        + "\n3 schedules listed.\n")


def test_list_with_one_schedule_keeps_the_plural(migrated_db):
    with migrated_db.connect() as conn:
        conn.execute("INSERT INTO qel.cron_jobs (name, cron_expr, kind) VALUES ('one', '@hourly', 'k')")
    r = run_qel("--database-url", migrated_db.url, "cron", "list")
    assert r.stdout.endswith("\n\n1 schedules listed.\n")
    assert r.stdout.count("\n") == 4


def test_remove_twice(migrated_db):
    with migrated_db.connect() as conn:
        conn.execute("INSERT INTO qel.cron_jobs (name, cron_expr, kind) VALUES ('nightly', '@daily', 'k'), "
                     "('Nightly', '@daily', 'k')")
    first = run_qel("--database-url", migrated_db.url, "cron", "remove", "nightly")
    second = run_qel("--database-url", migrated_db.url, "cron", "remove", "nightly")
    assert (first.returncode, first.stdout, first.stderr) == (0, "Removed cron schedule 'nightly'\n", "")
    assert (second.returncode, second.stdout, second.stderr) == (0, "No cron schedule found with name 'nightly'\n", "")
    assert migrated_db.scalar("SELECT string_agg(name, ',') FROM qel.cron_jobs") == "Nightly"


@pytest.mark.parametrize("args", [["cron"], ["cron", "remove"], ["cron", "list", "extra"], ["cron", "bogus"]])
def test_rejected_command_lines(args):
    r = run_qel(*args)
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert r.stdout == ""


def test_database_failures_end_with_the_error_line(migrated_db):
    with migrated_db.connect() as conn:
        conn.execute("DROP TABLE qel.cron_jobs")
    r = run_qel("--database-url", migrated_db.url, "cron", "list")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("Error: Database(")
    r = run_qel("cron", "list")
    assert (r.returncode, r.stderr) == (
        1, 'Error: "DATABASE_URL is required for this command. Set --database-url or DATABASE_URL env var."\n')

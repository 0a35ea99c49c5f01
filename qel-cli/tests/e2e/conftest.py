"""Fixtures for end-to-end tests of the qel binary against the test cluster."""
import os
import re
import subprocess
import uuid

import psycopg
import pytest

ADMIN_URL = os.environ.get("QEL_TEST_DATABASE_URL", "")
QEL_BIN = os.environ.get("QEL_BIN", "qel")


def database_url(name):
    return re.sub(r"^(postgres(?:ql)?://[^/]*/)[^?]*", lambda m: m.group(1) + name, ADMIN_URL, count=1)


class Database:
    def __init__(self, name):
        self.name = name
        self.url = database_url(name)
        self._session = None

    def connect(self, **kwargs):
        return psycopg.connect(self.url, autocommit=True, **kwargs)

    def execute(self, sql, params=None):
        """One statement on the test's own session, kept open between its
        reads: a fresh session for each would pay for connecting and for
        loading the catalog every time, the larger part of many a test. A
        session that the test's outage killed is replaced once."""
        for retry in (False, True):
            if self._session is None:
                # Unprepared: a test may redefine what its statements read.
                self._session = self.connect(prepare_threshold=None)
            try:
                return self._session.execute(sql, params)
            except psycopg.OperationalError:
                if retry or not self._session.broken:
                    raise
                self._session = None
        raise AssertionError("unreachable")

    def scalar(self, sql, params=None):
        return self.execute(sql, params).fetchone()[0]

    def close(self):
        if self._session is not None:
            self._session.close()
            self._session = None


def _make_database(template):
    assert ADMIN_URL, "QEL_TEST_DATABASE_URL is not set; run the tests through ctest"
    name = "t_e2e_" + uuid.uuid4().hex[:12]
    with psycopg.connect(ADMIN_URL, autocommit=True) as conn:
        # FILE_COPY: see test-support/test_database.cpp.
        conn.execute(f"CREATE DATABASE {name}" + (f" TEMPLATE {template}" if template else "") + " STRATEGY FILE_COPY")
    return Database(name)


def _drop_database(db):
    db.close()
    with psycopg.connect(ADMIN_URL, autocommit=True) as conn:
        conn.execute(f"DROP DATABASE IF EXISTS {db.name} WITH (FORCE)")


@pytest.fixture
def empty_db():
    db = _make_database(None)
    yield db
    _drop_database(db)


@pytest.fixture
def migrated_db():
    db = _make_database("qel_template")
    yield db
    _drop_database(db)


def run_qel(*args, env=None, timeout=120):
    """Runs the binary with a clean environment (no DATABASE_URL unless given)."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("DATABASE_URL", "SPDLOG_LEVEL", "NO_COLOR")}
    full_env.update(env or {})
    return subprocess.run([QEL_BIN, *args], capture_output=True, text=True, env=full_env, timeout=timeout)

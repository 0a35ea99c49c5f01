"""Fixtures for end-to-end tests of `qel serve` and `qel callbacks serve`.

The database fixtures are those of the command-line tests; servers are
started on a free port and killed at the end of each test.
"""
import importlib.util
import os
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
import requests

SOURCE_DIR = Path(os.environ.get("QEL_SOURCE_DIR", Path(__file__).resolve().parents[3]))
QEL_BIN = os.environ.get("QEL_BIN", "qel")

_spec = importlib.util.spec_from_file_location("cli_e2e_support", SOURCE_DIR / "qel-cli/tests/e2e/conftest.py")
cli_support = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(cli_support)
empty_db = cli_support.empty_db
migrated_db = cli_support.migrated_db
run_qel = cli_support.run_qel

KEY_HEX = bytes(range(32)).hex()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A running server process; its log lines are collected in a file."""

    def __init__(self, args, env=None):
        self.port = free_port()
        self.log = tempfile.NamedTemporaryFile(prefix="qel-server-", suffix=".log", delete=False)
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("QEL_") and k != "DATABASE_URL"}
        full_env.update({"NO_COLOR": "1"})
        full_env.update(env or {})
        self.proc = subprocess.Popen([QEL_BIN, *args, "--port", str(self.port)], stdout=self.log, stderr=self.log,
                                     env=full_env)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited with {self.proc.returncode}: {self.output()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    pass
            except OSError:
                time.sleep(0.05)
                continue
            # The socket listens a moment before the line that says so is
            # written; tests read that line.
            if " listening on http://" in self.output():
                return
            time.sleep(0.02)
        raise AssertionError("server did not start listening: " + self.output())

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def get(self, path, **kw):
        return requests.get(self.url(path), timeout=30, **kw)

    def post(self, path, **kw):
        return requests.post(self.url(path), timeout=30, **kw)

    def request(self, method, path, **kw):
        return requests.request(method, self.url(path), timeout=30, **kw)

    def output(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.unlink(self.log.name)


@pytest.fixture
def start_server():
    servers = []

    def start(*args, env=None):
        server = Server(list(args), env)
        servers.append(server)
        return server

    yield start
    for s in servers:
        s.stop()


def serve(start_server, db, *args, env=None):
    return start_server("--database-url", db.url, "serve", *args, env=env)


def receiver(start_server, db, *args, env=None):
    return start_server("--database-url", db.url, "callbacks", "serve", *args, env=env)


PG_CLUSTER = SOURCE_DIR / "test-support/pg-cluster.sh"
PGBIN = "/usr/lib/postgresql/15/bin"


def as_owner(*cmd):
    """Runs a PostgreSQL server command as the cluster's owner."""
    if os.getuid() == 0:
        cmd = ("runuser", "-u", "postgres", "--", *cmd)
    subprocess.run(cmd, check=True, capture_output=True)


class PrivateCluster:
    """A throwaway cluster of one test's own, which it may stop and start
    again without disturbing the shared test cluster."""

    def __init__(self, directory):
        self.directory = directory
        self.data = os.path.join(directory, "data")

    def url(self, database="postgres"):
        return f"postgresql://postgres@/{database}?host={self.directory}"

    def stop(self):
        as_owner(f"{PGBIN}/pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")

    def start(self):
        as_owner(f"{PGBIN}/pg_ctl", "-D", self.data, "-l", os.path.join(self.directory, "server.log"), "-w", "start",
                 "-o", f"-k {self.directory} -c listen_addresses='' -c fsync=off")


@pytest.fixture
def private_cluster():
    directory = tempfile.mkdtemp(prefix="qel-private-", dir="/tmp")
    subprocess.run([str(PG_CLUSTER), "start", directory], check=True, capture_output=True)
    try:
        yield PrivateCluster(directory)
    finally:
        subprocess.run([str(PG_CLUSTER), "stop", directory], check=False, capture_output=True)

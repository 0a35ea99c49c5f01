#!/usr/bin/env python3
"""The include rules refuse each breach they name, on small trees written for
the purpose: the callback handler and a benchmark reaching the engine class
as they once did, a command reaching an internal header, or the engine class
through a service header, two folders that include each other. A tree that
keeps to the rules passes."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_includes.py"

# Every tree holds these: an engine folder with its class under internal/.
BASE = {
    "qel-model/src/queue_storage/internal/queue_storage.h": '#include "queue_storage/internal/records.h"\n',
    "qel-model/src/queue_storage/internal/records.h": "",
    "qel-model/src/queue_storage/dlq_row.h": "",
    "qel-model/src/queue_storage/lookup.h": "",
    "qel-model/src/routing/routing.h": '#include "queue_storage/internal/queue_storage.h"\n',
    "qel-model/src/admin/complete_external.h": "",
    "qel-model/src/admin/complete_external.cpp": '#include "routing/routing.h"\n',
}


def check(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in {**BASE, **files}.items():
            path = pathlib.Path(root) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(SCRIPT), root], capture_output=True, text=True)
        return done.returncode, done.stdout


class IncludeRulesTest(unittest.TestCase):
    def test_a_tree_that_keeps_the_rules_passes(self):
        code, out = check({
            "qel-ui/src/handlers/callbacks.cpp": '#include "admin/complete_external.h"\n',
            "bench/jobs.cpp": '#include "queue_storage/lookup.h"\n#include "queue_storage/dlq_row.h"\n',
            "qel-model/bench/writes.cpp": '#include "queue_storage/internal/queue_storage.h"\n',
        })
        self.assertEqual((code, out), (0, ""))

    def test_each_breach_is_named(self):
        cases = [
            # The engine class in a public place, reached by a handler and a
            # benchmark: the shape the rules were written against.
            ("engine class outside internal/", {
                "qel-model/src/queue_storage/queue_storage.h": '#include "queue_storage/internal/records.h"\n',
                "qel-ui/src/handlers/callbacks.cpp": '#include "queue_storage/queue_storage.h"\n',
            }, "qel-ui/src/handlers/callbacks.cpp includes queue_storage/queue_storage.h"),
            ("bench reaching the engine class", {
                "bench/writes.cpp": '#include "queue_storage/internal/queue_storage.h"\n',
            }, "bench/writes.cpp includes the model's internal header queue_storage/internal/queue_storage.h"),
            ("handler deciding the engine", {
                "qel-ui/src/handlers/callbacks.cpp": '#include "routing/routing.h"\n',
            }, "qel-ui/src/handlers/callbacks.cpp includes routing/routing.h, which hands out the engine class"),
            ("command beginning a transaction", {
                "qel-cli/src/job_command.cpp": '#include "db/transaction.h"\n',
            }, "qel-cli/src/job_command.cpp includes db/transaction.h: a command that begins transactions"),
            # A public service header that hands its includers the engine
            # class through its own includes, as the dead-letter header did.
            ("service header carrying the engine class", {
                "qel-model/src/dlq/dlq.h": '#include "routing/routing.h"\n',
                "qel-cli/src/dlq_command.cpp": '#include "dlq/dlq.h"\n',
            }, "qel-cli/src/dlq_command.cpp includes dlq/dlq.h, which brings in the engine class: "
               "dlq/dlq.h -> routing/routing.h"),
            ("folders including each other", {
                "qel-model/src/dlq/dlq.h": '#include "queue_storage/dlq_row.h"\n',
                "qel-model/src/queue_storage/dlq_moves.cpp": '#include "dlq/dlq.h"\n',
            }, "include cycle between model folders: dlq, queue_storage"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                code, out = check(files)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()

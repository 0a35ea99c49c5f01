#!/usr/bin/env python3
"""Writes docs/http-api.md from the examples the end-to-end tests replay
(qel-ui/tests/e2e/fixtures/http_api.json), so that the document shows what
a live server answers and cannot drift from it.

    scripts/http-api-doc.py            rewrite docs/http-api.md
    scripts/http-api-doc.py --stdout   print it instead
"""
import json
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
EXAMPLES = SOURCE / "qel-ui/tests/e2e/fixtures/http_api.json"
DOCUMENT = SOURCE / "docs/http-api.md"

HEADER = """# The HTTP API

<!-- Written by scripts/http-api-doc.py from qel-ui/tests/e2e/fixtures/http_api.json; do not edit by hand. -->

Every route of `qel serve`, each with a request and the answer a live server
gave it. The end-to-end test `test_http_api_doc.py` replays the requests in
this order against a fresh database holding three jobs (two available in
`mail`, one scheduled in `images`) and checks every answer, so the examples
stay true. `<timestamp>`, `<uuid>` and `<number>` stand for values that differ
from run to run.

Answers are JSON unless said otherwise; an error is `{"error": "..."}` (see
[Troubleshooting](troubleshooting.md)), except that a path or query that
cannot be read is refused with 400 in plain text. Routes under `/api` answer only
the host names of [the host allow-list](configuration.md#the-host-allow-list);
`POST`, `PATCH` and `DELETE` from another origin are refused.
`qel callbacks serve` answers the three callback routes (under its
`--path-prefix`), `/healthz`, `/readyz` and `/metrics`, and nothing else.
"""


def render(examples):
    out = [HEADER]
    for e in examples:
        method, pattern = e["route"].split(" ", 1)
        out.append(f"\n## `{method} {pattern}`\n\n{e['summary']}\n\n```http\n{method} {e['path']}\n")
        if "body" in e:
            out.append(f"content-type: application/json\n\n{json.dumps(e['body'])}\n")
        out.append("```\n\n")
        answer = e.get("answer")
        status = e.get("status", "?")
        if isinstance(answer, dict) and "text_head" in answer:
            out.append(f"Answer `{status}`, `text/plain` (its first lines):\n\n```\n")
            out.append("\n".join(answer["text_head"]) + "\n...\n```\n")
        else:
            out.append(f"Answer `{status}`:\n\n```json\n{json.dumps(answer, indent=2)}\n```\n")
    return "".join(out)


def main():
    text = render(json.loads(EXAMPLES.read_text()))
    if sys.argv[1:] == ["--stdout"]:
        sys.stdout.write(text)
    else:
        DOCUMENT.write_text(text)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks the shape of the model's surface from the include lines alone.

- No include cycle between the folders under qel-model/src: a folder that
  includes another must not be reached back from it, or neither can be read,
  built or changed apart from the other.
- A header under an `internal/` folder is the model's own business: only
  files under qel-model/ include it.
- The queue-storage engine is reached through model services. Outside
  qel-model, only the engine folder's public headers (ENGINE_PUBLIC) may be
  included, and not the routing header, which hands out the engine class;
  nor may a model header they include bring either in through its own
  includes.
- The command line calls model services: nothing under qel-cli/src begins a
  transaction, decides the engine or records metrics, so none of it includes
  the headers that do those things.
- Transport stays in the server's http/ folder: no file outside
  qel-ui/src/http/ includes a Boost.Asio or Boost.Beast header, so that
  handlers, the model and the tests build and run without sockets.

Usage: check_includes.py [SOURCE_DIR] [--graph]
Exits 1 and names every breach; --graph also prints the folder edges.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
# Any include, quoted or angled.
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)
TRANSPORT_HEADERS = ("boost/asio", "boost/beast")
TRANSPORT_HOME = pathlib.PurePosixPath("qel-ui/src/http")
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
# Headers whose presence in a command would mean it does the service's work.
CLI_FORBIDDEN = {
    "db/transaction.h": "begins transactions",
    "routing/routing.h": "decides the engine",
    "metrics/metrics.h": "records metrics",
}

# What the engine folder shows the rest of the program: the dead-letter row,
# the JSON text it keeps, a lookup in a named substrate.
ENGINE_FOLDER = "queue_storage/"
ENGINE_PUBLIC = {"queue_storage/dlq_row.h", "queue_storage/raw_json.h", "queue_storage/lookup.h"}
# Model headers that carry the engine class itself.
ENGINE_CARRIERS = {"routing/routing.h": "hands out the engine class"}
OUTSIDE_MODEL = ("qel-cli", "qel-ui", "bench", "test-support")
# The engine class itself, and what carries it.
ENGINE_CLASS = "queue_storage/internal/queue_storage.h"
ENGINE_REACH = {ENGINE_CLASS, *ENGINE_CARRIERS}


def sources(root):
    for path in sorted(root.rglob("*")):
        if path.suffix in SOURCE_SUFFIXES and path.is_file():
            yield path


def includes(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace"))


def engine_chain(model_src, header):
    """The include chain by which the model header `header` reaches the
    engine class or a header that carries it, or None."""
    previous = {header: None}
    queue = [header]
    while queue:
        current = queue.pop(0)
        if current != header and current in ENGINE_REACH:
            chain = [current]
            while previous[chain[-1]] is not None:
                chain.append(previous[chain[-1]])
            return list(reversed(chain))
        path = model_src / current
        for included in includes(path) if path.is_file() else []:
            if included not in previous and (model_src / included).is_file():
                previous[included] = current
                queue.append(included)
    return None


def folder_edges(model_src):
    """{folder: {included folder: [example 'file -> header', ...]}}"""
    folders = {p.name for p in model_src.iterdir() if p.is_dir()}
    edges = {f: {} for f in folders}
    for path in sources(model_src):
        rel = path.relative_to(model_src)
        if len(rel.parts) < 2:
            continue
        own = rel.parts[0]
        for header in includes(path):
            target = header.split("/", 1)[0]
            if "/" in header and target in folders and target != own:
                edges[own].setdefault(target, []).append(f"{rel} -> {header}")
    return edges


def cycles(edges):
    """The strongly connected components of more than one folder (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, {})):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    root = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent)
    model_src = root / "qel-model" / "src"
    problems = []

    edges = folder_edges(model_src)
    if "--graph" in argv:
        for a in sorted(edges):
            for b in sorted(edges[a]):
                print(f"{a} -> {b} ({len(edges[a][b])})")
    for component in cycles(edges):
        problems.append("include cycle between model folders: " + ", ".join(component))
        for a in component:
            for b in component:
                for example in edges[a].get(b, [])[:3]:
                    problems.append(f"  {a} -> {b}: {example}")

    for caller in OUTSIDE_MODEL:
        for path in sources(root / caller):
            for header in includes(path):
                where = path.relative_to(root)
                if "/internal/" in header or header.startswith("internal/"):
                    problems.append(f"{where} includes the model's internal header {header}")
                elif header.startswith(ENGINE_FOLDER) and header not in ENGINE_PUBLIC:
                    problems.append(f"{where} includes {header}: outside the model the engine is reached through "
                                    "services (public engine headers: " + ", ".join(sorted(ENGINE_PUBLIC)) + ")")
                elif header in ENGINE_CARRIERS:
                    problems.append(f"{where} includes {header}, which {ENGINE_CARRIERS[header]}: call a model "
                                    "service instead")
                elif chain := engine_chain(model_src, header):
                    problems.append(f"{where} includes {header}, which brings in the engine class: "
                                    + " -> ".join(chain) + " (keep what needs it under an internal/ header)")

    for path in sources(root / "qel-cli" / "src"):
        for header in includes(path):
            if header in CLI_FORBIDDEN:
                problems.append(f"{path.relative_to(root)} includes {header}: a command that {CLI_FORBIDDEN[header]} "
                                "does a model service's work")

    for caller in ("qel-model", "qel-ui", "qel-cli", "bench", "test-support"):
        for path in sources(root / caller):
            rel = path.relative_to(root)
            if pathlib.PurePosixPath(rel.as_posix()).is_relative_to(TRANSPORT_HOME):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for header in ANY_INCLUDE.findall(text):
                if header.startswith(TRANSPORT_HEADERS):
                    problems.append(f"{rel} includes {header}: Asio and Beast belong in {TRANSPORT_HOME}/ alone")

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

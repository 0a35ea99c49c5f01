"""Hostile HTTP transport against both servers, `qel serve` and `qel callbacks
serve`: whatever a connection sends, the request or the connection ends,
never the process, and the server keeps answering others.

The transport is the same whatever the storage engine, so these tests run
on the default one only."""
import resource
import socket
import threading
import time

import pytest

from conftest import receiver, serve

SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def servers(start_server, db):
    """Each server, with a request that reaches its body reader and a check that it still answers."""
    admin = serve(start_server, db)
    callbacks = receiver(start_server, db, "--allow-unsigned")
    return [
        (admin, "/api/jobs/bulk-retry", lambda: admin.get("/api/capabilities").status_code == 200),
        (callbacks, "/api/callbacks/00000000-0000-0000-0000-000000000000/complete",
         lambda: callbacks.get("/unknown").status_code == 404),
    ]


def chunked(path, chunks):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Transfer-Encoding: chunked\r\n\r\n").encode() + chunks


def framed(path, framing):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n{framing}\r\n\r\n"
            "0\r\n\r\n").encode() + SMUGGLED


def exchange(port, payload, timeout=30):
    """Sends the payload (from a thread, so that a server that stops reading does not stall us)
    and returns everything answered until the server closes; a reset counts as the end."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        def send():
            try:
                s.sendall(payload)
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        sender = threading.Thread(target=send)
        sender.start()
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except ConnectionResetError:
            pass
        sender.join(timeout)
        return answer


def hostile_cases(path):
    """(name, bytes sent, status expected or None where the server may reset before the client reads it)."""
    many_extensions = b"".join(b"1;e=" + b"x" * 1000 + b"\r\na\r\n" for _ in range(100))
    return [
        ("one trailer field of 64 KiB", chunked(path, b"2\r\n{}\r\n0\r\nX-T: " + b"t" * 65536 + b"\r\n\r\n"), 431),
        ("a trailer stream of 4 MiB", chunked(path, b"0\r\nX-T: " + b"t" * (4 << 20)), None),
        ("many chunk extensions", chunked(path, many_extensions + b"0\r\n\r\n"), 431),
        ("a chunk extension stream of 4 MiB", chunked(path, b"1;" + b"e" * (4 << 20)), None),
        ("transfer-encoding gzip", framed(path, "Transfer-Encoding: gzip"), 400),
        ("transfer-encoding xchunked", framed(path, "Transfer-Encoding: xchunked"), 400),
        ("transfer-encoding identity", framed(path, "Transfer-Encoding: identity"), 400),
        ("chunked twice", framed(path, "Transfer-Encoding: chunked, chunked"), 400),
        ("chunked with a length", framed(path, "Transfer-Encoding: chunked\r\nContent-Length: 5"), 400),
        ("a control character in a header", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: \x01\r\n\r\n", 400),
    ]


def test_hostile_requests_end_only_their_connection(start_server, migrated_db):
    for server, path, answers in servers(start_server, migrated_db):
        for name, payload, status in hostile_cases(path):
            answer = exchange(server.port, payload)
            if status is not None or answer:
                assert answer.startswith(f"HTTP/1.1 {status or 431} ".encode()), (name, answer[:200])
                assert answer.count(b"HTTP/1.1 ") == 1, (name, answer[:500])
                assert b"nosniff" in answer, name
            assert server.proc.poll() is None, (name, server.output())
            assert answers(), name


def test_idle_sockets_never_lock_the_operator_out(start_server, migrated_db):
    s = serve(start_server, migrated_db)
    held = []
    try:
        for _ in range(1100):
            held.append(socket.create_connection(("127.0.0.1", s.port), timeout=30))
        r = s.get("/api/capabilities")
        assert r.status_code == 200
        assert (r.headers["x-content-type-options"], r.headers["x-frame-options"],
                r.headers["referrer-policy"]) == ("nosniff", "DENY", "same-origin")
    finally:
        for c in held:
            c.close()
    assert s.get("/api/capabilities").status_code == 200


@pytest.mark.parametrize("cap", [[], ["--max-connections", "1024"]], ids=["cap from the limit", "cap above the limit"])
def test_a_low_descriptor_limit_is_outlived(start_server, migrated_db, cap):
    # The server inherits the limit. Left to itself its connection cap follows
    # from it; a cap set above it makes accepts fail for want of descriptors,
    # which must cost an idle connection, never the server.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    try:
        s = serve(start_server, migrated_db, *cap)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    held = []
    try:
        for _ in range(300):
            try:
                held.append(socket.create_connection(("127.0.0.1", s.port), timeout=30))
            except OSError:
                pass  # a full backlog: the attempt is the point
        assert s.get("/api/capabilities").status_code == 200
    finally:
        for c in held:
            c.close()
    time.sleep(0.5)
    assert s.proc.poll() is None, s.output()
    assert s.get("/api/capabilities").status_code == 200


def test_running_out_of_descriptors_is_outlived(start_server, migrated_db):
    # The cap was fixed from the limit at start; lowering the limit under the
    # running server makes its accepts fail for want of descriptors instead.
    s = serve(start_server, migrated_db)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.prlimit(s.proc.pid, resource.RLIMIT_NOFILE, (128, hard))
    held = []
    try:
        for _ in range(300):
            held.append(socket.create_connection(("127.0.0.1", s.port), timeout=30))
        assert s.get("/api/capabilities").status_code == 200
        assert s.proc.poll() is None, s.output()
    finally:
        for c in held:
            c.close()
    resource.prlimit(s.proc.pid, resource.RLIMIT_NOFILE, (hard, hard))
    assert s.get("/api/capabilities").status_code == 200
    failures = [line for line in s.output().splitlines() if "accept failed" in line]
    assert failures and all("Too many open files" in line for line in failures), s.output()[-2000:]

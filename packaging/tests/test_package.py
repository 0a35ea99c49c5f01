"""The Debian package, built by scripts/package.sh from the existing build:
what it holds, that its binary runs from where it is unpacked, that its
service unit verifies, and that lintian finds no error in it."""
import os
import re
import shutil
import subprocess

import pytest

SOURCE_DIR = os.environ["QEL_SOURCE_DIR"]
BUILD_DIR = os.environ["QEL_BUILD_DIR"]
VERSION = os.environ["QEL_VERSION"]


@pytest.fixture(scope="module")
def package():
    out = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "package.sh"), BUILD_DIR],
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    path = out.stdout.strip()
    assert path == os.path.join(BUILD_DIR, "package", f"qel_{VERSION}_amd64.deb")
    return path


@pytest.fixture(scope="module")
def unpacked(package, tmp_path_factory):
    root = tmp_path_factory.mktemp("unpacked")
    subprocess.run(["dpkg-deb", "-x", package, str(root)], check=True)
    return root


def listing(package):
    out = subprocess.run(["dpkg-deb", "-c", package], capture_output=True, text=True, check=True).stdout
    # "-rwxr-xr-x root/root 6994856 2026-12-18 00:26 ./usr/bin/qel"
    return {m.group(3): (m.group(1), int(m.group(2)))
            for m in re.finditer(r"^(\S+) \S+\s+(\d+) \S+ \S+ \.(/\S*)$", out, re.M)}


@pytest.mark.parametrize("path, mode", [
    ("/usr/bin/qel", "-rwxr-xr-x"),
    ("/lib/systemd/system/qel-serve.service", "-rw-r--r--"),
    # It holds the database password and the callback key.
    ("/etc/default/qel", "-rw-------"),
    ("/usr/share/man/man1/qel.1.gz", "-rw-r--r--"),
    ("/usr/share/doc/qel/copyright", "-rw-r--r--"),
    ("/usr/share/doc/qel/changelog.gz", "-rw-r--r--"),
    ("/usr/share/doc/qel/http-callbacks.md", "-rw-r--r--"),
    ("/usr/share/doc/qel/operators-guide.md", "-rw-r--r--"),
    ("/usr/share/doc/qel/README.md", "-rw-r--r--"),
])
def test_package_holds(package, path, mode):
    files = listing(package)
    assert path in files, sorted(files)
    assert files[path][0] == mode


def test_control_fields(package, tmp_path):
    def field(name):
        return subprocess.run(["dpkg-deb", "-f", package, name], capture_output=True, text=True,
                              check=True).stdout.strip()
    assert (field("Package"), field("Version"), field("Architecture")) == ("qel", VERSION, "amd64")
    depends = field("Depends")
    for library in ("libpq5", "libspdlog", "adduser"):
        assert library in depends
    subprocess.run(["dpkg-deb", "-e", package, str(tmp_path / "control")], check=True)
    # An upgrade keeps the operator's settings.
    assert (tmp_path / "control" / "conffiles").read_text() == "/etc/default/qel\n"
    for script in ("postinst", "prerm", "postrm"):
        assert os.access(tmp_path / "control" / script, os.X_OK), script


def test_unpacked_binary_runs_and_is_stripped(unpacked):
    qel = unpacked / "usr" / "bin" / "qel"
    r = subprocess.run([str(qel), "--version"], capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stdout) == (0, f"qel {VERSION}\n")
    sections = subprocess.run(["readelf", "-S", "-W", str(qel)], capture_output=True, text=True,
                              check=True).stdout
    assert ".debug_info" not in sections and ".symtab" not in sections


def test_docs_keep_their_own_names(unpacked):
    docs = unpacked / "usr" / "share" / "doc" / "qel"
    assert (docs / "README.md").read_text() == open(os.path.join(SOURCE_DIR, "README.md")).read()
    assert (docs / "operators-guide.md").read_text() == open(os.path.join(SOURCE_DIR, "docs", "README.md")).read()


def test_unit_verifies_with_the_unpacked_binary(unpacked, tmp_path):
    unit = (unpacked / "lib" / "systemd" / "system" / "qel-serve.service").read_text()
    assert "\nExecStart=/usr/bin/qel serve " in unit
    assert "\nEnvironmentFile=/etc/default/qel\n" in unit
    for hardening in ("User=qel", "NoNewPrivileges=yes", "ProtectSystem=strict", "Restart=on-failure"):
        assert f"\n{hardening}\n" in unit
    moved = tmp_path / "qel-serve.service"
    moved.write_text(unit.replace("ExecStart=/usr/bin/qel", f"ExecStart={unpacked}/usr/bin/qel"))
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", str(moved)], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.skipif(not shutil.which("lintian"), reason="lintian is installed by scripts/install-deps.sh")
def test_lintian_reports_no_error(package):
    # Warnings remain on purpose: the defaults file is 0600, and the
    # maintainer scripts reload systemd themselves (no debhelper here).
    r = subprocess.run(["lintian", "--no-tag-display-limit", package], capture_output=True, text=True, timeout=300)
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    assert errors == [], r.stdout

#!/usr/bin/env bash
# The one list of system packages that building, running and testing qel needs.
# Installs only what is missing, so a second run is quick and offline.
set -euo pipefail

PACKAGES=(
  # build; .ci/run builds with Ninja, which compiles a library's units
  # without waiting for the libraries it links to be archived
  g++ cmake make ninja-build pkg-config
  # libraries
  libpq-dev libboost1.81-all-dev nlohmann-json3-dev libcli11-dev libspdlog-dev
  libhowardhinnant-date-dev tzdata uuid-dev librust-blake3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libsodium-dev
  postgresql-15 postgresql-contrib postgresql-15-pgtap libtap-parser-sourcehandler-pgtap-perl
  python3 python3-pytest python3-psycopg python3-requests b3sum bc
  # bench/http.sh: the load generator, and the static-file server it is compared with
  wrk nginx-light
  # the browser that the web front end's browser tests drive
  chromium
  # scripts/fuzz.sh: clang with its libFuzzer runtime, the linker for its
  # instrumented programs, and the compiler cache that keeps its second build
  # quick
  clang libclang-rt-14-dev lld ccache
  # scripts/package.sh and its test: the man page, the package's library
  # dependencies, its checks, and the unit's
  help2man dpkg-dev lintian systemd
  # the metrics test runs its own Prometheus server and checks the output
  # with promtool; jq reads the command line's JSON lines in its tests
  prometheus jq
)

# Packages whose installation would leave a system service running. The
# tests start their own instance on a free port, so the package's service is
# neither started nor enabled: an operator's machine keeps no stray server.
SERVICE_PACKAGES=(prometheus)

# Node.js and npm build the web front end that the program embeds. A Node.js
# installed some other way (it brings its own npm) is used as it is;
# otherwise Debian's packages are installed.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq

plain=() services=()
for p in "${missing[@]}"; do
  if [[ " ${SERVICE_PACKAGES[*]} " == *" $p "* ]]; then services+=("$p"); else plain+=("$p"); fi
done
if [ "${#plain[@]}" -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${plain[@]}" >/dev/null
fi
if [ "${#services[@]}" -gt 0 ]; then
  # A policy that forbids starting any service while these are installed
  # (a container's own policy, if it has one, stays as it is).
  policy=/usr/sbin/policy-rc.d
  placed=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 0755 "$policy"
    placed=yes
  fi
  status=0
  $SUDO apt-get install -y -qq --no-install-recommends "${services[@]}" >/dev/null || status=$?
  if [ -n "$placed" ]; then $SUDO rm -f "$policy"; fi
  [ "$status" -eq 0 ] || exit "$status"
  for p in "${services[@]}"; do
    # Not enabled for the next boot either (systemctl disables a unit with or
    # without a running systemd), and stopped where systemd runs.
    if command -v systemctl >/dev/null 2>&1; then
      $SUDO systemctl disable "$p.service" >/dev/null 2>&1 || true
      if [ -d /run/systemd/system ]; then $SUDO systemctl stop "$p.service" >/dev/null 2>&1 || true; fi
    fi
  done
fi

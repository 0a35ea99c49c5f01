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
  # scripts/fuzz.sh: clang with its libFuzzer runtime, and the compiler cache
  # that keeps its second build quick
  clang libclang-rt-14-dev ccache
  # scripts/package.sh and its test: the man page, the package's library
  # dependencies, its checks, and the unit's
  help2man dpkg-dev lintian systemd
)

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
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

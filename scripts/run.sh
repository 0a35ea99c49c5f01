#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds, starts a
# private PostgreSQL cluster in /tmp/qel-local-pg (kept running between runs),
# migrates it, and serves the dashboard on it (scripts/serve-dashboard.sh:
# http://127.0.0.1:3000/, or the port in QEL_RUN_PORT) until Ctrl-C.
# Arguments are passed to qel instead (./scripts/run.sh job list).
#
# To use an existing database instead, run the binary directly:
#   build/qel-cli/qel --database-url postgresql://user@host/db migrate
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh

PGBIN=/usr/lib/postgresql/15/bin
DATA_DIR=/tmp/qel-local-pg   # short path: it holds the server's socket
as_owner() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

if [ ! -f "$DATA_DIR/data/PG_VERSION" ]; then
  mkdir -p "$DATA_DIR"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$DATA_DIR"
  as_owner "$PGBIN/initdb" -D "$DATA_DIR/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >/dev/null
fi
if ! as_owner "$PGBIN/pg_ctl" -D "$DATA_DIR/data" status >/dev/null 2>&1; then
  as_owner "$PGBIN/pg_ctl" -D "$DATA_DIR/data" -l "$DATA_DIR/server.log" -w start \
    -o "-k $DATA_DIR -c listen_addresses='' " >/dev/null
fi
ADMIN_URL="postgresql://postgres@/postgres?host=$DATA_DIR"
psql -X -q "$ADMIN_URL" -tc "SELECT 1 FROM pg_database WHERE datname = 'qel'" | grep -q 1 \
  || psql -X -q "$ADMIN_URL" -c "CREATE DATABASE qel"
export DATABASE_URL="postgresql://postgres@/qel?host=$DATA_DIR"
echo "local database: $DATABASE_URL" >&2

QEL=build/qel-cli/qel
"$QEL" migrate
if [ "$#" -gt 0 ]; then
  exec "$QEL" "$@"
fi
echo "the local PostgreSQL keeps running after Ctrl-C; stop it with:" \
  "$([ "$(id -u)" -eq 0 ] && echo "runuser -u postgres -- ")$PGBIN/pg_ctl -D $DATA_DIR/data stop" >&2
QEL_BIN="$QEL" exec ./scripts/serve-dashboard.sh

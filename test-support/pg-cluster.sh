#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for the test suite.
#
#   pg-cluster.sh start DIR        initdb into DIR and start it (socket in DIR, no TCP)
#   pg-cluster.sh stop DIR         stop it and remove DIR
#   pg-cluster.sh url DIR [DB]     print the connection URL
#   pg-cluster.sh template DIR QEL create the migrated template database "qel_template"
#
# Durability is switched off: nothing here must survive a crash. Settings in
# PG_CLUSTER_EXTRA ("-c name=value ...") come last and win (benchmarks that
# must pay for durability switch it back on).
# As root the server runs as the postgres user, which is what initdb demands.
set -euo pipefail

cmd=${1:?usage: pg-cluster.sh start|stop|url|template DIR}
dir=${2:?missing cluster directory}
PGBIN=$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || true)
[ -n "$PGBIN" ] || { echo "PostgreSQL 15 server binaries not found; run scripts/install-deps.sh" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

url() { echo "postgresql://postgres@/${1:-postgres}?host=${dir}"; }

stop_cluster() {
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$PGBIN/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

case "$cmd" in
  start)
    stop_cluster
    mkdir -p "$dir"
    chmod 0755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    as_owner "$PGBIN/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
    as_owner "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start -o \
      "-k $dir -c listen_addresses='' -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=400 -c shared_buffers=256MB ${PG_CLUSTER_EXTRA:-}" >/dev/null \
      || { cat "$dir/server.log" >&2; exit 1; }
    echo "cluster ready: $(url)"
    ;;
  stop)
    stop_cluster
    ;;
  url)
    url "${3:-postgres}"
    ;;
  template)
    qel=${3:?missing qel binary}
    psql -X -q -v ON_ERROR_STOP=1 "$(url)" <<SQL
DROP DATABASE IF EXISTS qel_template;
CREATE DATABASE qel_template;
SQL
    "$qel" --database-url "$(url qel_template)" migrate >"$dir/template-migrate.log" 2>&1 \
      || { cat "$dir/template-migrate.log" >&2; exit 1; }
    # Every test database starts with an empty audit trail: the migration's
    # own row belongs to the template, not to the tests cloned from it.
    psql -X -q -v ON_ERROR_STOP=1 "$(url qel_template)" -c "TRUNCATE qel_admin.audit_log RESTART IDENTITY"
    psql -X -q -v ON_ERROR_STOP=1 "$(url)" -c "ALTER DATABASE qel_template WITH IS_TEMPLATE true"
    echo "template ready: $(url qel_template)"
    ;;
  *)
    echo "unknown command: $cmd" >&2; exit 2 ;;
esac

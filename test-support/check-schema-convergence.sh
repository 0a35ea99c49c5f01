#!/usr/bin/env bash
# Checks that every way of reaching the current schema ends in the same schema.
#
#   check-schema-convergence.sh ADMIN_URL [N...]
#
# Builds, in databases of its own:
#   - "fresh": the whole catalogue applied to an empty database;
#   - for each N (default 9 22 26 35): the catalogue applied up to version N,
#     then from N to the end, as an upgrade of a database staged at N would;
#   - "rerun": a fresh database over which the own text of every catalogue
#     version is run once more, in catalogue order (the texts must be
#     idempotent: composite entries and legacy normalisation re-run them).
# Each database also holds a custom direct-mode substrate "qel_exp", installed
# as early as the installer exists (a database staged at 23 or later gets it
# before its upgrade, so the upgrade's refreshes must keep its shape).
# Each result's `pg_dump --schema-only` must equal the fresh one. On a mismatch
# the diff is printed and the script exits non-zero. Its databases are dropped
# when it ends.
set -euo pipefail
admin=${1:?usage: check-schema-convergence.sh ADMIN_URL [N...]}
shift
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(9 22 26 35)
here=$(cd "$(dirname "$0")" && pwd)
mig="$here/../qel-model/migrations"
apply="$here/apply-migrations.sh"
work=$(mktemp -d)
prefix="t_converge_$$"

db_url() { # replace the database name in the admin URL
  echo "$admin" | sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$1#"
}

databases=()
cleanup() {
  for db in "${databases[@]}"; do
    psql -X -q -d "$admin" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

new_db() { # creates the database named after $1 and leaves its name in $db
  db="${prefix}_$1"
  databases+=("$db")
  psql -X -q -d "$admin" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  psql -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE $db" >/dev/null
}

# The dump carries a random \restrict key on recent clients; it says nothing
# about the schema.
dump() {
  pg_dump --schema-only -d "$(db_url "$1")" | grep -v -E '^\\(un)?restrict ' >"$work/$2.sql"
}

run_own_texts() { # every own text, in catalogue order
  local url=$1 version description steps
  while IFS=$'\t' read -r version description steps; do
    case "$version" in '#'*|'') continue ;; esac
    psql -X -q -v ON_ERROR_STOP=1 --single-transaction -d "$url" \
      -f "$(ls "$mig"/V"$(printf '%02d' "$version")"__*.sql)" >/dev/null
  done <"$mig/catalogue.tsv"
}

install_custom() { # database; as `storage prepare-queue-storage-schema` does it
  psql -X -q -v ON_ERROR_STOP=1 -d "$(db_url "$1")" \
    -c "SELECT qel.install_queue_storage_substrate('qel_exp', 4, 2, 2, FALSE)" \
    -c "SELECT qel.apply_receipt_plane_fillfactor('qel_exp')" >/dev/null
}

fresh() { # database
  "$apply" "$(db_url "$1")"
  install_custom "$1"
}

staged() { # N, database
  "$apply" "$(db_url "$2")" 0 "$1"
  if [ "$1" -ge 23 ]; then install_custom "$2"; fi
  "$apply" "$(db_url "$2")" "$1" 41
  if [ "$1" -lt 23 ]; then install_custom "$2"; fi
}

rerun() { # database
  fresh "$1"
  run_own_texts "$(db_url "$1")"
}

# Each build runs in the background with its log in $work; they are
# independent databases.
pids=()
names=()
build() { # name, then the command to run
  local name=$1
  shift
  (set -e; "$@") >"$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
}

new_db fresh
fresh_db=$db
build fresh fresh "$fresh_db"
for n in "${stages[@]}"; do
  new_db "staged_$n"
  build "staged_$n" staged "$n" "$db"
done
new_db rerun
rerun_db=$db
build rerun rerun "$rerun_db"

failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "FAILED to build ${names[$i]}:" >&2
    grep -v NOTICE "$work/${names[$i]}.log" | tail -20 >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1

dump "$fresh_db" fresh
for n in "${stages[@]}"; do
  dump "${prefix}_staged_$n" "staged_$n"
done
dump "$rerun_db" rerun

status=0
for name in "${stages[@]/#/staged_}" rerun; do
  if diff -u "$work/fresh.sql" "$work/$name.sql" >"$work/$name.diff"; then
    echo "ok: $name matches fresh"
  else
    echo "MISMATCH: $name differs from fresh:" >&2
    cat "$work/$name.diff" >&2
    status=1
  fi
done
exit $status

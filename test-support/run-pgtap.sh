#!/usr/bin/env bash
# Runs pgTAP test files, each in a fresh database of its own.
#
#   run-pgtap.sh ADMIN_URL TEMPLATE FILE...
#
# TEMPLATE is the database each test database is copied from ("qel_template",
# migrated by the program); "psql" builds it instead by applying the migration
# files with psql, for work on the SQL before the program exists.
set -euo pipefail
admin=${1:?usage: run-pgtap.sh ADMIN_URL TEMPLATE FILE...}
template=${2:?missing template}
shift 2
here=$(cd "$(dirname "$0")" && pwd)

db_url() { # replace the database name in the admin URL
  echo "$admin" | sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$1#"
}

status=0
for file in "$@"; do
  db="t_pgtap_$(basename "$file" .sql | tr -c 'a-z0-9_\n' '_')_$$_$RANDOM"
  if [ "$template" = psql ]; then
    psql -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE $db"
    "$here/apply-migrations.sh" "$(db_url "$db")"
  else
    psql -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE $db TEMPLATE $template"
  fi
  psql -X -q -v ON_ERROR_STOP=1 -d "$(db_url "$db")" -c "CREATE EXTENSION IF NOT EXISTS pgtap" >/dev/null
  if ! pg_prove --failures -d "$(db_url "$db")" "$file"; then status=1; fi
  psql -X -q -d "$admin" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" || true
done
exit $status

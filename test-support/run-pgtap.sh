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

url_param() { # a query parameter of the admin URL, empty when absent
  echo "$admin" | sed -nE "s#.*[?&]$1=([^&]*).*#\1#p"
}
url_user() {
  echo "$admin" | sed -nE 's#^postgres(ql)?://([^:@/]*)[:@].*#\2#p'
}

status=0
for file in "$@"; do
  db="t_pgtap_$(basename "$file" .sql | tr -c 'a-z0-9_\n' '_')_$$_$RANDOM"
  if [ "$template" = psql ]; then
    psql -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE $db STRATEGY FILE_COPY"
    "$here/apply-migrations.sh" "$(db_url "$db")"
  else
    psql -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE $db TEMPLATE $template STRATEGY FILE_COPY"
  fi
  psql -X -q -v ON_ERROR_STOP=1 -d "$(db_url "$db")" -c "CREATE EXTENSION IF NOT EXISTS pgtap" >/dev/null
  # pg_prove cannot take a URL (it splits its options at "="): hand the
  # connection over in libpq's environment variables instead.
  if ! PGHOST=$(url_param host) PGPORT=$(url_param port) PGUSER=$(url_user) PGDATABASE=$db \
       pg_prove --failures "$file"; then status=1; fi
  psql -X -q -d "$admin" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" || true
done
exit $status

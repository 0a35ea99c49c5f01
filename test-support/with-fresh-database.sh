#!/usr/bin/env bash
# Runs COMMAND with the URL of a fresh database (copied from TEMPLATE, or empty
# when TEMPLATE is "empty") as its first argument, and drops the database after.
#
#   with-fresh-database.sh ADMIN_URL TEMPLATE COMMAND [ARGS...]
set -euo pipefail
admin=${1:?usage: with-fresh-database.sh ADMIN_URL TEMPLATE COMMAND [ARGS...]}
template=${2:?missing template}
shift 2
db="t_$(basename "$1" | tr -c 'a-z0-9_\n' '_' | cut -c1-30)_$$_$RANDOM"
url=$(echo "$admin" | sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$db#")
if [ "$template" = empty ]; then
  psql -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE $db STRATEGY FILE_COPY"
else
  psql -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE $db TEMPLATE $template STRATEGY FILE_COPY"
fi
trap 'psql -X -q -d "$admin" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true' EXIT
cmd=$1; shift
"$cmd" "$url" "$@"

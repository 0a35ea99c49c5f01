#!/usr/bin/env bash
# Applies the migration catalogue with psql, entry by entry and step by step,
# exactly in the order the program applies it. Used to stage a database at an
# older version, and by SQL tests that run before the program is built.
#
#   apply-migrations.sh URL [FROM] [TO]    entries with FROM < version <= TO (default 0, 41)
set -euo pipefail
url=${1:?usage: apply-migrations.sh URL [FROM] [TO]}
from=${2:-0}
to=${3:-41}
here=$(cd "$(dirname "$0")" && pwd)
mig="$here/../qel-model/migrations"

own_file() { ls "$mig"/V"$(printf '%02d' "$1")"__*.sql; }

while IFS=$'\t' read -r version description steps; do
  case "$version" in '#'*|'') continue ;; esac
  if [ "$version" -le "$from" ] || [ "$version" -gt "$to" ]; then continue; fi
  for step in $steps; do
    # --single-transaction mirrors the server's implicit transaction of one
    # simple-query text: a failing step leaves nothing of itself.
    psql -X -q -v ON_ERROR_STOP=1 --single-transaction -d "$url" -f "$(own_file "$step")" >/dev/null
  done
done < "$mig/catalogue.tsv"

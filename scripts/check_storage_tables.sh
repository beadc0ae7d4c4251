#!/bin/sh
# Storage knows no area's tables: its sources (outside the migrations and their repair steps,
# schema_repairs.cpp, which create and upgrade every table) name only the tables of the storage
# core itself; what an area does with its rows on the way up is its own migration hook.
# One grep reads every source once with all table names as its patterns.
# Usage: check_storage_tables.sh SOURCE_ROOT
set -eu
root=${1:?source root}
own='_migrations node_rules audit_log'
patterns=$(mktemp)
trap 'rm -f "$patterns"' EXIT
grep -ohiE 'CREATE (VIRTUAL )?TABLE (IF NOT EXISTS )?"?[A-Za-z_0-9]+' "$root"/src/storage/sql/*.sql |
  awk -v own=" $own " '{ name = $NF; gsub(/"/, "", name); if (index(own, " " name " ") == 0) print name }' |
  sort -u > "$patterns"
set --
for file in "$root"/src/storage/*.cpp "$root"/src/storage/*.hpp; do
  [ -f "$file" ] || continue
  case $(basename "$file") in schema_repairs.*|migrations.*) continue ;; esac
  set -- "$@" "$file"
done
[ $# -gt 0 ] || exit 0
hits=$(grep -owHF -f "$patterns" "$@" | sort -u)
[ -n "$hits" ] || exit 0
printf '%s\n' "$hits" | while IFS=: read -r file table; do
  echo "$file names table $table of another area" >&2
done
exit 1

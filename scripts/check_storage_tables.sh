#!/bin/sh
# Storage knows no area's tables: its sources (outside the migrations and their repair steps,
# which create and upgrade every table) name only the tables of the storage core itself.
# Usage: check_storage_tables.sh SOURCE_ROOT
set -eu
root=${1:?source root}
own='_migrations node_rules audit_log'
tables=$(grep -ohiE 'CREATE (VIRTUAL )?TABLE (IF NOT EXISTS )?"?[A-Za-z_0-9]+' "$root"/src/storage/sql/*.sql |
  awk '{print $NF}' | tr -d '"' | sort -u)
found=0
for table in $tables; do
  case " $own " in *" $table "*) continue ;; esac
  for file in "$root"/src/storage/*.cpp "$root"/src/storage/*.hpp; do
    [ -f "$file" ] || continue
    case $(basename "$file") in migration_runner.*|migrations.*) continue ;; esac
    if grep -qw -- "$table" "$file"; then
      echo "$file names table $table of another area" >&2
      found=1
    fi
  done
done
exit $found

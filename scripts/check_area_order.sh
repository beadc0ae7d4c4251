#!/bin/sh
# Every top folder of src is an area with a place in the order that docs/areas.md writes, lowest
# first, and a file of one area includes only its own area and lower ones: an include of an
# upper area is a back edge, which folds two areas into one cycle.
# One awk reads the order, then every include line of src once.
# Usage: check_area_order.sh SOURCE_ROOT
set -eu
root=${1:?source root}
order=$(awk '/^## The order of the areas/ { section = 1; next }
  section && /^```/ { if (block) exit; block = 1; next }
  block { for (i = 1; i <= NF; i++) print $i }' "$root"/docs/areas.md)
[ -n "$order" ] || { echo "docs/areas.md writes no order of the areas" >&2; exit 1; }
status=0
for dir in "$root"/src/*/; do
  area=$(basename "$dir")
  printf '%s\n' "$order" | grep -qxF "$area" || { echo "src/$area has no place in the order of the areas" >&2; status=1; }
done
grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$root"/src --include='*.cpp' --include='*.hpp' --include='*.h' |
  awk -v order="$order" -v root="$root/src/" '
    BEGIN { n = split(order, names, "\n"); for (i = 1; i <= n; i++) rank[names[i]] = i }
    {
      colon = index($0, ":"); file = substr($0, 1, colon - 1)
      own = substr(file, length(root) + 1); sub(/\/.*/, "", own)
      line = substr($0, colon + 1); sub(/^[^"]*"/, "", line); sub(/".*/, "", line)
      other = line; sub(/\/.*/, "", other)
      if (!(other in rank) || !(own in rank) || rank[other] <= rank[own]) next
      print substr(file, length(root) - 3) " includes " line " of " other ", an upper area than " own
      bad = 1
    }
    END { exit bad }' >&2 || status=1
exit $status

#!/bin/sh
# Every top folder of src is an area with a place in the order that docs/areas.md writes, lowest
# first, and a file of one area includes only its own area and lower ones, as a library links
# only its own area's libraries and lower ones: an include or a link of an upper area is a back
# edge, which folds two areas into one cycle.
# One awk reads the order, one every include line of src, one every link line.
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
# The link lines keep the same order: a library links its own area's libraries and lower ones.
# The files are read twice: the first pass maps each library to the area whose folder defines
# it, the second reads every target_link_libraries call, however many lines it spans.
lists=$(find "$root"/src -name CMakeLists.txt | sort)
# shellcheck disable=SC2086 # the paths hold no blanks
awk -v order="$order" -v root="$root/src/" '
  BEGIN { n = split(order, names, "\n"); for (i = 1; i <= n; i++) rank[names[i]] = i }
  FNR == 1 { pass = ++seen[FILENAME]; area = substr(FILENAME, length(root) + 1); sub(/\/.*/, "", area) }
  pass == 1 && match($0, /^[[:space:]]*(tarvex_library|add_library)\([[:space:]]*[A-Za-z0-9_]+/) {
    name = substr($0, RSTART, RLENGTH); sub(/^.*\([[:space:]]*/, "", name); owner[name] = area
  }
  pass == 2 && !linking && /^[[:space:]]*target_link_libraries\(/ { linking = 1; text = ""; where = FNR }
  pass == 2 && linking {
    line = $0; sub(/#.*/, "", line); text = text " " line
    if (line !~ /\)/) next
    linking = 0; sub(/^[^(]*\(/, "", text); sub(/\).*/, "", text)
    count = split(text, words, /[[:space:]]+/)
    for (i = 1; i <= count; i++) {
      other = owner[words[i]]
      if (other == "" || !(other in rank) || !(area in rank) || rank[other] <= rank[area]) continue
      print substr(FILENAME, length(root) - 3) ":" where " links " words[i] " of " other ", an upper area than " area
      bad = 1
    }
  }
  END { exit bad }' $lists $lists >&2 || status=1
exit $status

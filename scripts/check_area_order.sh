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
# Quoted and angled includes alike; a path that starts with ./ or ../ is read from the including
# file's folder, as the compiler first looks there.
grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$root"/src --include='*.cpp' --include='*.hpp' --include='*.h' |
  awk -v order="$order" -v root="$root/src/" '
    BEGIN { n = split(order, names, "\n"); for (i = 1; i <= n; i++) rank[names[i]] = i }
    # The path with its . and .. steps taken; empty when it leaves src.
    function normal(path,   count, parts, kept, depth, i, out) {
      count = split(path, parts, "/"); depth = 0
      for (i = 1; i <= count; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == "..") { if (depth == 0) return ""; depth--; continue }
        kept[++depth] = parts[i]
      }
      out = ""
      for (i = 1; i <= depth; i++) out = out (i > 1 ? "/" : "") kept[i]
      return out
    }
    {
      colon = index($0, ":"); file = substr($0, 1, colon - 1)
      own_file = substr(file, length(root) + 1); own = own_file; sub(/\/.*/, "", own)
      line = substr($0, colon + 1); sub(/^[^"<]*["<]/, "", line); sub(/[">].*/, "", line)
      path = line
      if (path ~ /^\.\.?\//) { folder = own_file; sub(/\/[^\/]*$/, "", folder); path = folder "/" path }
      path = normal(path)
      if (index(path, "/") == 0) next
      other = path; sub(/\/.*/, "", other)
      if (!(other in rank) || !(own in rank) || rank[other] <= rank[own]) next
      print substr(file, length(root) - 3) " includes " line " of " other ", an upper area than " own
      bad = 1
    }
    END { exit bad }' >&2 || status=1
# The link lines keep the same order: a library links its own area's libraries and lower ones.
# The files are read twice, each as one text without its comments, so a call may span lines or
# share one: the first pass maps each library to the area whose folder makes it (add_library,
# tarvex_library, or any other function of ours that takes its name first), the second reads
# every target_link_libraries call, generator expressions included.
lists=$(find "$root"/src -name CMakeLists.txt | sort)
# shellcheck disable=SC2086 # the paths hold no blanks
awk -v order="$order" -v root="$root/src/" '
  BEGIN { n = split(order, names, "\n"); for (i = 1; i <= n; i++) rank[names[i]] = i }
  # The line up to its comment: a # inside a quoted argument starts none.
  function uncommented(s,   i, c, quoted) {
    quoted = 0
    for (i = 1; i <= length(s); i++) {
      c = substr(s, i, 1)
      if (c == "\\") i++
      else if (c == "\"") quoted = !quoted
      else if (c == "#" && !quoted) return substr(s, 1, i - 1)
    }
    return s
  }
  function lines_in(s) { return gsub(/\n/, "\n", s) }
  # Every call of the file read at last: its name, the line it starts on and its arguments (up
  # to the first closing parenthesis, which no link argument holds).
  function calls(   rest, where, command, args, closing, first, count, words, i, other) {
    rest = text; where = 1
    while (match(rest, /[A-Za-z0-9_]+[[:space:]]*\(/)) {
      where += lines_in(substr(rest, 1, RSTART - 1))
      command = substr(rest, RSTART, RLENGTH); sub(/[[:space:]]*\($/, "", command)
      rest = substr(rest, RSTART + RLENGTH)
      closing = index(rest, ")"); args = closing ? substr(rest, 1, closing - 1) : rest
      count = split(args, words, /[[:space:]$<>:,;"]+/)
      first = words[1] != "" ? words[1] : words[2]
      if (pass == 1 && (command == "add_library" || command == "tarvex_library"))
        owner[first] = area
      else if (pass == 1 && command ~ /^tarvex_/ && claimed[first] == "")
        claimed[first] = area
      if (pass == 2 && command == "target_link_libraries")
        for (i = 1; i <= count; i++) {
          other = words[i] in owner ? owner[words[i]] : claimed[words[i]]
          if (other == "" || !(other in rank) || !(area in rank) || rank[other] <= rank[area]) continue
          print substr(file, length(root) - 3) ":" where " links " words[i] " of " other ", an upper area than " area
          bad = 1
        }
    }
  }
  FNR == 1 {
    if (file != "") calls()
    file = FILENAME; pass = ++seen[FILENAME]; text = ""
    area = substr(FILENAME, length(root) + 1); sub(/\/.*/, "", area)
  }
  { text = text uncommented($0) "\n" }
  END { if (file != "") calls(); exit bad }' $lists $lists >&2 || status=1
exit $status

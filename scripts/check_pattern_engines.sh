#!/bin/sh
# Outside text is matched by RE2 alone, whose cost is linear in the text. A backtracking engine
# (the standard library's, Boost's, ICU's) can take the square of a text's length or more on one
# pattern, so no C or C++ source of the program names one: its header, its types or its calls,
# qualified or reached through a using-directive or a namespace alias.
# Usage: check_pattern_engines.sh SOURCE_ROOT
set -eu
root=${1:?source root}
# The root's own trailing slashes are dropped, so that the paths printed read as usual.
while [ "$root" != / ] && [ "${root%/}" != "$root" ]; do
  root=${root%/}
done
status=0
pattern='(#[[:space:]]*include[[:space:]]*[<"](regex|boost/regex[^">]*|boost/xpressive[^">]*|unicode/(regex|uregex)\.h)[">])|std::(w?regex|basic_regex|regex_[a-z_]+)\b|boost::(w?regex|basic_regex|regex_[a-z_]+|u32regex[a-z_]*|xpressive)\b|\b(RegexMatcher|RegexPattern|uregex_[a-zA-Z0-9_]+)\b'
# The same names unqualified, in a file where std's or Boost's names stand without their prefix.
bare='(^|[^[:alnum:]_])(w?regex|basic_regex|regex_[a-z_]+|u32regex[a-z_]*|xpressive)([^[:alnum:]_]|$)'
opened='(^|[^[:alnum:]_])(using[[:space:]]+namespace|namespace[[:space:]]+[[:alnum:]_]+[[:space:]]*=)[[:space:]]*(::[[:space:]]*)?(std|boost)[[:space:]]*;'
# A comment names no engine the program runs: a line's tail from the first // that stands outside
# a string or character literal is left out. The line is read from its start as a run of pieces:
# a character of no literal, a string, a character literal, a digit separator, a /* */ comment, or
# a / that begins no comment. A line that does not read so keeps its tail, and is checked whole.
q="'"
piece="[^\"$q/]|\"([^\"\\\\]|\\\\.)*\"|$q([^$q\\\\]|\\\\.)*$q|[[:xdigit:]]$q[[:xdigit:]]|/\\*([^*]|\\*+[^*/])*\\*+/|/[^/*\"$q]|/\"([^\"\\\\]|\\\\.)*\"|/$q([^$q\\\\]|\\\\.)*$q"
uncomment="/\\/\\//s#^(($piece)*)//.*\$#\\1#"
# Strings and character literals emptied, for the unqualified names: "regex" is a word there.
unquote="s/\"([^\"\\\\]|\\\\.)*\"/\"\"/g; s/$q([^$q\\\\]|\\\\.)*$q/$q$q/g"

# Prints each line of one file that names an engine, as FILE:LINE:CODE.
check_file() {
  code=$(sed -E "$uncomment" "$1")
  { printf '%s\n' "$code" | grep -nE "$pattern" || true
    if printf '%s\n' "$code" | grep -qE "$opened"; then
      printf '%s\n' "$code" | sed -E "$unquote" | grep -nE "$bare" | while IFS= read -r hit; do
        n=${hit%%:*}
        printf '%s\n' "$code" | sed -n "${n}{s/^/$n:/;p;}"
      done
    fi
  } | sort -t: -k1,1n -u | while IFS= read -r line; do printf '%s:%s\n' "$1" "$line"; done
}

for dir in src resources; do
  [ -d "$root/$dir" ] || continue
  found=$(grep -rliE --include='*.cpp' --include='*.cc' --include='*.cxx' --include='*.hpp' --include='*.h' \
      --include='*.hh' --include='*.ipp' --include='*.inl' --include='*.c' 'regex|xpressive' "$root/$dir" |
    while IFS= read -r file; do check_file "$file"; done)
  if [ -n "$found" ]; then
    printf '%s\n' "$found" | sed 's/^/a backtracking pattern engine (only RE2 matches outside text): /' >&2
    status=1
  fi
done
exit $status

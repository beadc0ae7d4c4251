#!/bin/sh
# Outside text is matched by RE2 alone, whose cost is linear in the text. A backtracking engine
# (the standard library's, Boost's, ICU's) can take the square of a text's length or more on one
# pattern, so no C or C++ source of the program names one: its header, its types or its calls.
# Usage: check_pattern_engines.sh SOURCE_ROOT
set -eu
root=${1:?source root}
status=0
pattern='(#[[:space:]]*include[[:space:]]*[<"](regex|boost/regex[^">]*|boost/xpressive[^">]*|unicode/(regex|uregex)\.h)[">])|std::(w?regex|basic_regex|regex_[a-z_]+)\b|boost::(w?regex|basic_regex|regex_[a-z_]+|u32regex[a-z_]*|xpressive)\b|\b(RegexMatcher|RegexPattern|uregex_[a-zA-Z0-9_]+)\b'
for dir in src resources; do
  [ -d "$root/$dir" ] || continue
  # A comment names no engine the program runs: each line's // tail is left out.
  found=$(grep -rnHE --include='*.cpp' --include='*.cc' --include='*.cxx' --include='*.hpp' --include='*.h' \
      --include='*.hh' --include='*.ipp' --include='*.inl' --include='*.c' "$pattern" "$root/$dir" |
    sed -E 's#//.*$##' | grep -E "$pattern" || true)
  if [ -n "$found" ]; then
    printf '%s\n' "$found" | sed 's/^/a backtracking pattern engine (only RE2 matches outside text): /' >&2
    status=1
  fi
done
exit $status

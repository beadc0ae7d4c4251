#!/usr/bin/env bash
# scripts/check_pattern_engines.sh refuses a tree that names a backtracking pattern engine in any
# form, in src or in resources, and passes one that names only RE2 or names another in a comment.
#   pattern_engines_check_test.sh SOURCE_DIR
set -euo pipefail
check="$1/scripts/check_pattern_engines.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fixture() {
  local dir=$scratch/$1
  mkdir -p "$dir/src/area" "$dir/resources/tool"
  printf '#include <re2/re2.h>\n// std::regex backtracks, so RE2 matches here\nbool f() { return RE2::FullMatch("a", "a"); }\n' \
    > "$dir/src/area/match.cpp"
  echo "$dir"
}

failures=0
expect() { # expect pass|fail NAME DIR
  local output status=0
  output=$(sh "$check" "$3" 2>&1) || status=$?
  if [[ $1 == pass && $status -ne 0 ]] || [[ $1 == fail && ( $status -eq 0 || $output != *"only RE2"* ) ]]; then
    echo "FAIL $2: expected $1, got status $status: $output" >&2
    failures=$((failures + 1))
  else
    echo "ok $2"
  fi
}

expect pass "only RE2, another engine named in a comment" "$(fixture clean)"

# NAME, the file below the fixture's root, the line added to it.
while IFS='|' read -r name file line; do
  dir=$(fixture "${name// /-}")
  mkdir -p "$(dirname "$dir/$file")"
  printf '%s\n' "$line" >> "$dir/$file"
  expect fail "$name" "$dir"
done <<'CASES'
the standard header|src/area/match.cpp|#include <regex>
the standard pattern|src/area/match.hpp|std::regex const pattern("a+");
the wide standard pattern|src/area/match.cpp|static std::wregex wide(L"a");
a standard search|src/area/match.cpp|bool g(std::string const& s, auto const& p) { return std::regex_search(s, p); }
Boost's header|src/area/match.cpp|#include <boost/regex.hpp>
Boost's pattern|src/area/match.cpp|boost::regex pattern("a");
ICU's header|src/area/match.cpp|#  include "unicode/regex.h"
ICU's matcher|src/area/match.cpp|icu::RegexMatcher matcher(u"a", 0, status);
ICU's pattern|src/area/match.cpp|auto* p = icu::RegexPattern::compile(u"a", 0, status);
ICU's C interface|src/area/match.cpp|URegularExpression* r = uregex_open(u"a", -1, 0, nullptr, &status);
a tool shipped as C++ source|resources/tool/tool.cc|std::regex pattern("a");
code before a comment|src/area/match.cpp|std::regex p("a"); // RE2 is slower to build
CASES

[[ $failures -eq 0 ]]

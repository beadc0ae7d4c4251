#!/usr/bin/env bash
# scripts/check_pattern_engines.sh refuses a tree that names a backtracking pattern engine in any
# form, in src or in resources, and passes one that names only RE2, or names another in a comment
# or as a word in a string.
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
expect() { # expect pass|fail NAME ROOT [FILE]: a refusal names FILE
  local output status=0
  output=$(sh "$check" "$3" 2>&1) || status=$?
  if [[ $1 == pass && $status -ne 0 ]] ||
     [[ $1 == fail && ( $status -eq 0 || $output != *"only RE2"* || $output != *"${4-}:"* ) ]]; then
    echo "FAIL $2: expected $1, got status $status: $output" >&2
    failures=$((failures + 1))
  else
    echo "ok $2"
  fi
}

expect pass "only RE2, another engine named in a comment" "$(fixture clean)"
expect pass "the clean tree with its root given with a trailing slash" "$(fixture clean-slash)/"
dir=$(fixture slash)
printf 'std::regex const pattern("a+");\n' >> "$dir/src/area/match.cpp"
expect fail "the root given with a trailing slash" "$dir/" src/area/match.cpp

# pass|fail, NAME, the file below the fixture's root, the lines added to it (\n between lines).
while IFS='|' read -r want name file lines; do
  dir=$(fixture "${name// /-}")
  mkdir -p "$(dirname "$dir/$file")"
  printf '%b\n' "$lines" >> "$dir/$file"
  expect "$want" "$name" "$dir" "$file"
done <<'CASES'
fail|the standard header|src/area/match.cpp|#include <regex>
fail|the standard pattern|src/area/match.hpp|std::regex const pattern("a+");
fail|the wide standard pattern|src/area/match.cpp|static std::wregex wide(L"a");
fail|a standard search|src/area/match.cpp|bool g(std::string const& s, auto const& p) { return std::regex_search(s, p); }
fail|Boost's header|src/area/match.cpp|#include <boost/regex.hpp>
fail|Boost's pattern|src/area/match.cpp|boost::regex pattern("a");
fail|ICU's header|src/area/match.cpp|#  include "unicode/regex.h"
fail|ICU's matcher|src/area/match.cpp|icu::RegexMatcher matcher(u"a", 0, status);
fail|ICU's pattern|src/area/match.cpp|auto* p = icu::RegexPattern::compile(u"a", 0, status);
fail|ICU's C interface|src/area/match.cpp|URegularExpression* r = uregex_open(u"a", -1, 0, nullptr, &status);
fail|a tool shipped as C++ source|resources/tool/tool.cc|std::regex pattern("a");
fail|code before a comment|src/area/match.cpp|std::regex p("a"); // RE2 is slower to build
fail|code after a URL in a string|src/area/match.cpp|auto const home = "https://example.com/"; std::regex p("a");
fail|code after a string of an escaped quote and two slashes|src/area/match.cpp|auto const s = "a\"//"; std::regex p("a");
fail|code after a character literal of a quote and a URL|src/area/match.cpp|bool q = c == '"' && u == "//x"; std::regex p("a");
fail|a bare pattern after using namespace std|src/area/match.cpp|using namespace std;\nregex const pattern("a+");
fail|a bare search in a function that uses namespace std|src/area/match.cpp|bool g(auto const& s, auto const& p) {\n    using namespace ::std;\n    return regex_search(s, p);\n}
fail|a bare pattern after using namespace boost|src/area/match.cpp|using namespace boost;\nstatic wregex const wide(L"a");
fail|a pattern through a namespace alias|src/area/match.cpp|namespace library = std;\nlibrary::regex const pattern("a+");
pass|a comment after code names an engine|src/area/match.cpp|bool h(); // not std::regex: it backtracks
pass|words of patterns in strings|src/area/match.cpp|char const* kind = "regexp"; char const* label = "URL regex";
pass|the bare word in a string and a comment after using namespace std|src/area/match.cpp|using namespace std;\nstring const kind = "regex"; // regex_search backtracks
pass|a using-directive of a namespace inside std|src/area/match.cpp|using namespace std::chrono_literals;\nint regex_count = 0;
pass|a number with digit separators before a comment|src/area/match.cpp|int n = 1'000; // std::regex backtracks
pass|a division and a block comment before a comment|src/area/match.cpp|int m = 4 / 2 /* half */; // std::regex backtracks
CASES

[[ $failures -eq 0 ]]

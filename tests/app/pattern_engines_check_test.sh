#!/usr/bin/env bash
# scripts/check_pattern_engines.sh refuses a tree that names a backtracking pattern engine in any
# form, in src or in resources (the C library's and GLib's as well as C++ libraries', a name split
# over lines or spliced, a raw string's quote before it, a file it cannot read to its end), and
# passes one that names only RE2, or names another in a comment or as a word in a string.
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
fail|Boost's C interface's header|src/area/match.cpp|#include <boost/cregex.hpp>
fail|Boost's C interface|src/area/match.cpp|boost::regex_tA r;\nint e = boost::regcompA(&r, "a+", 0);
fail|Boost's C interface's wide match alone|src/area/match.cpp|int e = regexecW(compiled, text, 0, nullptr, 0);
fail|QuickJS's engine called by itself|src/area/match.cpp|#include "libregexp.h"\nauto* code = lre_compile(&length, error, sizeof error, p, n, 0, nullptr);
fail|ICU's header|src/area/match.cpp|#  include "unicode/regex.h"
fail|ICU's matcher|src/area/match.cpp|icu::RegexMatcher matcher(u"a", 0, status);
fail|ICU's pattern|src/area/match.cpp|auto* p = icu::RegexPattern::compile(u"a", 0, status);
fail|ICU's C interface|src/area/match.cpp|URegularExpression* r = uregex_open(u"a", -1, 0, nullptr, &status);
fail|Tcl's header|src/area/match.cpp|#include <tcl8.6/tcl.h>
fail|Tcl's matcher|src/area/match.cpp|Tcl_RegExp re = Tcl_RegExpCompile(interp, pattern);
fail|a Tcl interpreter|src/area/match.cpp|Tcl_Interp* interp = Tcl_CreateInterp();
fail|Lua's libraries' header|src/area/match.cpp|#include <lualib.h>
fail|Lua's string library|src/area/match.cpp|luaL_requiref(state, "string", luaopen_string, 1);
fail|all of Lua's libraries|src/area/match.cpp|luaL_openlibs(state);
fail|Python's header|src/area/match.cpp|#include <python3.11/Python.h>
fail|an embedded Python|src/area/match.cpp|Py_InitializeEx(0);
fail|Python's re module|src/area/match.cpp|PyObject* module = PyInit__sre();
fail|a tool shipped as C++ source|resources/tool/tool.cc|std::regex pattern("a");
fail|code before a comment|src/area/match.cpp|std::regex p("a"); // RE2 is slower to build
fail|code after a URL in a string|src/area/match.cpp|auto const home = "https://example.com/"; std::regex p("a");
fail|code after a string of an escaped quote and two slashes|src/area/match.cpp|auto const s = "a\"//"; std::regex p("a");
fail|code after a character literal of a quote and a URL|src/area/match.cpp|bool q = c == '"' && u == "//x"; std::regex p("a");
fail|a bare pattern after using namespace std|src/area/match.cpp|using namespace std;\nregex const pattern("a+");
fail|a bare search in a function that uses namespace std|src/area/match.cpp|bool g(auto const& s, auto const& p) {\n    using namespace ::std;\n    return regex_search(s, p);\n}
fail|a bare pattern after using namespace boost|src/area/match.cpp|using namespace boost;\nstatic wregex const wide(L"a");
fail|a pattern through a namespace alias|src/area/match.cpp|namespace library = std;\nlibrary::regex const pattern("a+");
fail|GLib's pattern|src/area/match.cpp|GRegex* r = g_regex_new("a+", G_REGEX_OPTIMIZE, 0, nullptr);
fail|GLib's one-call match|src/area/match.cpp|bool m = g_regex_match_simple("a+", text, 0, 0);
fail|GLib's header|src/area/match.cpp|#include <glib/gregex.h>
fail|the C library's header|src/area/match.c|#include <regex.h>
fail|the C library's compile|src/area/match.cpp|regex_t r;\nint e = regcomp(&r, "a+", REG_EXTENDED);
fail|the C library's match alone|src/area/match.cpp|int e = regexec(compiled, text, 0, nullptr, 0);
fail|PCRE2's compile|src/area/match.cpp|auto* code = pcre2_compile(p, PCRE2_ZERO_TERMINATED, 0, &e, &o, nullptr);
fail|PCRE2's header|src/area/match.cpp|#define PCRE2_CODE_UNIT_WIDTH 8\n#include <pcre2.h>
fail|blanks around the qualifier|src/area/match.cpp|std :: regex const pattern("a+");
fail|the qualifier at a line's end and the name on the next|src/area/match.cpp|auto const pattern = std::\n    regex("a+");
fail|std at a line's end and the rest on the next|src/area/match.cpp|auto const pattern = std\n    :: regex_search(s, p);
fail|an inline namespace between|src/area/match.cpp|std::__cxx11::regex const pattern("a+");
fail|a line spliced inside the name|src/area/match.cpp|std::re\\\ngex const pattern("a+");
fail|a header of .hxx|src/area/match.hxx|std::regex const pattern("a+");
fail|a template of .tpp|src/area/match.tpp|std::regex const pattern("a+");
fail|a raw string holding a quote before the pattern|src/area/match.cpp|auto const s = R"(a"//)"; std::regex p("a");
fail|a raw string with a delimiter holding )"|src/area/match.cpp|auto const s = u8R"x(a")"//)x"; std::regex p("a");
fail|code after a raw string of several lines|src/area/match.cpp|auto const s = R"(\n)"; f("//"); std::regex p("a");
fail|a using-directive over two lines|src/area/match.cpp|using namespace\n    std;\nregex const pattern("a+");
fail|the digraph of #|src/area/match.cpp|%:include <regex>
fail|a comment left open to the end|src/area/match.cpp|/* std::regex would backtrack\nstd::regex p("a");
pass|a raw string holding a quote and slashes before a comment|src/area/match.cpp|auto const s = R"(a"//)"; // std::regex backtracks
pass|the bare word in a raw string after using namespace std|src/area/match.cpp|using namespace std;\nauto const s = R"(a " regex)";
pass|the qualifier at a line's end and another name on the next|src/area/match.cpp|auto const v = std::\n    vector<int>{};
pass|a macro spliced over lines|src/area/match.cpp|#define TWICE(x) \\\n    ((x) * 2)
pass|a comment after code names an engine|src/area/match.cpp|bool h(); // not std::regex: it backtracks
pass|words of patterns in strings|src/area/match.cpp|char const* kind = "regexp"; char const* label = "URL regex";
pass|the bare word in a string and a comment after using namespace std|src/area/match.cpp|using namespace std;\nstring const kind = "regex"; // regex_search backtracks
pass|a using-directive of a namespace inside std|src/area/match.cpp|using namespace std::chrono_literals;\nint regex_count = 0;
pass|a number with digit separators before a comment|src/area/match.cpp|int n = 1'000; // std::regex backtracks
pass|a division and a block comment before a comment|src/area/match.cpp|int m = 4 / 2 /* half */; // std::regex backtracks
CASES

[[ $failures -eq 0 ]]

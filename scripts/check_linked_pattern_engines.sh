#!/bin/sh
# Outside text is matched by RE2 alone (see check_pattern_engines.sh). The source check reads
# spellings, and a spelling it does not know (an alias, a generated source, an engine it has no
# name for) passes it; what a program links does not depend on how it was spelt. So each shipped
# program is read as built:
# - its symbol table: what it defines (a template of the standard library's engine instantiated
#   in it, a library linked in whole, the standard library linked statically) and what it imports
#   (a shared engine it calls, Boost.Regex's C interface included). A stripped program has no
#   symbol table, and its dynamic one lists only what it imports: it cannot be judged, so it is
#   refused.
# - its constant data, for an engine reached by name (dlopen, dlsym, g_module_symbol): a whole
#   string that is an engine's entry point, mangled C++ name or library file. What this cannot
#   see: a name the program builds at run time (joined from pieces, decoded, read from a file) and
#   a lookup a library makes on its own.
# What a shared library uses inside (GLib's own patterns, the C library's regcomp that every
# program could import) is not the program's and is not read.
#
# One engine besides RE2 is allowed, in one program: QuickJS's backtracking libregexp (lre_*) in
# tarvex-script-runner. That worker runs the JavaScript of a user's own script, whose patterns
# are JavaScript's; it runs in a child process with bounded memory that the program kills at the
# script's time-out, so a pattern that backtracks costs that script's run and nothing else.
# Usage: check_linked_pattern_engines.sh PROGRAM...
set -eu
[ $# -gt 0 ] || { echo "usage: check_linked_pattern_engines.sh PROGRAM..." >&2; exit 2; }

# C interfaces, as the whole symbol (a version after @ aside; ICU's carry a _NN suffix): POSIX's
# and glibc's GNU interface, Boost.Regex's (regcompA, regexecW, ...), PCRE and PCRE2, Oniguruma,
# TRE, GLib, ICU, QuickJS's libregexp. Then the interpreters whose own matchers backtrack, named
# by what reaches the matcher: Tcl's (its C calls, its engine's inner names when linked
# statically, and an interpreter, whose scripts have `regexp`), Lua's (the string library with
# `string.find`, `match`, `gmatch` and `gsub`, opened alone or with the others) and Python's
# (an embedded interpreter, which imports `re`, and that module's own entry).
c_names='(regcomp|regexec|regfree|regerror)[AW]?|re_comp|re_exec|re_compile_pattern|re_compile_fastmap|re_search|re_search_2|re_match|re_match_2|re_set_syntax|re_set_registers|pcre(2|16|32)?_[[:alnum:]_]+|onig_[[:alnum:]_]+|onigenc_[[:alnum:]_]+|tre_[[:alnum:]_]+|g_regex_[[:alnum:]_]+|g_match_info_[[:alnum:]_]+|uregex_[[:alnum:]_]+|lre_(compile|exec)[[:alnum:]_]*|Tcl_RegExp[[:alnum:]_]*|Tcl_GetRegExpFromObj|TclRe(Comp|Exec|Free|Error)|TclRegExp[[:alnum:]_]*|Tcl_CreateInterp|Tcl_Main|luaopen_string|luaL_openlibs|PyInit__sre|Py_Initialize(Ex|FromConfig)?|Py_(Bytes)?Main'
# C++ types and functions, anywhere in a demangled name (a template argument too): the standard
# library's (its inline namespace or none), Boost.Regex and Xpressive, ICU, glibmm, Qt.
cxx_names='std::(__cxx11::)?(basic_regex|regex_traits|regex_iterator|regex_token_iterator|regex_error|regex_search|regex_match|regex_replace)[^[:alnum:]_]|std::__detail::_(Compiler|Executor|Scanner|NFA|BracketMatcher)<|boost::(re_detail[[:alnum:]_]*|basic_regex<|regex_(search|match|replace)|xpressive)::?|icu(_[[:digit:]]+)?::Regex(Matcher|Pattern)|Glib::Regex|(^|[^[:alnum:]_])Q(RegularExpression|RegExp)[^[:alnum:]_]'
# The engines' library files, as a loader is given them, the interpreters' among them.
libraries='lib(pcre|pcre2-(8|16|32)|pcre2-posix|pcreposix|onig|tre|boost_regex|icui18n|tcl8\.[[:digit:]]+|lua5\.[[:digit:]](-c\+\+)?|python3\.[[:digit:]]+d?)(-mt)?\.so(\.[[:digit:].]+)?'

# The allowed engine: the program's file name, then the symbols it may hold (see above).
allowed_program=tarvex-script-runner
allowed_names='lre_[[:alnum:]_]+'

# The names in `found` (one a line) that the program may hold, left out.
without_allowed() {
  if [ "$(basename "$1")" = "$allowed_program" ]; then
    printf '%s\n' "$2" | grep -vE "^($allowed_names)(@.*)?\$" || true
  else
    printf '%s\n' "$2"
  fi
}

status=0
for program in "$@"; do
  # The symbol table itself: nm falls back on nothing, and says "no symbols" without one.
  if ! symbols=$(nm -C "$program" 2>/dev/null) || [ -z "$symbols" ]; then
    printf 'check_linked_pattern_engines: %s has no symbol table (stripped, or no program): it cannot be judged and is refused\n' \
      "$program" >&2
    status=1
    continue
  fi
  # Each line's address and type go; what is left is the name, read as a whole for C names.
  linked=$(printf '%s\n' "$symbols" | sed -E 's/^[[:xdigit:]]* +[[:alpha:]?-] //' |
    grep -E "^($c_names)(@.*)?\$|$cxx_names" | sort -u || true)
  # The strings of its constant data, each whole; mangled names are read demangled.
  strings=$(for section in .rodata .data .data.rel.ro; do
      readelf -p "$section" "$program" 2>/dev/null | sed -nE 's/^ *\[ *[[:xdigit:]]+\]  //p'
    done)
  named=$(printf '%s\n' "$strings" | grep -E "^($c_names|$libraries)\$" || true)
  mangled=$(printf '%s\n' "$strings" | grep -E '^_Z[[:alnum:]_]+$' | c++filt | grep -E "$cxx_names" || true)
  found=$(without_allowed "$program" "$(printf '%s\n%s\n%s\n' "$linked" "$named" "$mangled" | sed '/^$/d' | sort -u)")
  found=$(printf '%s\n' "$found" | sed '/^$/d')
  if [ -n "$found" ]; then
    count=$(printf '%s\n' "$found" | wc -l)
    printf 'a backtracking pattern engine is linked or named (only RE2 matches outside text): %s, %s names, such as:\n' \
      "$program" "$count" >&2
    printf '%s\n' "$found" | head -n 5 | sed 's/^/  /' >&2
    status=1
  fi
done
exit $status

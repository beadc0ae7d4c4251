#!/bin/sh
# Outside text is matched by RE2 alone (see check_pattern_engines.sh). The source check reads
# spellings, and a spelling it does not know (an alias, a generated source, an engine it has no
# name for) passes it; what a program links does not depend on how it was spelt. So each built
# program's own symbols are read: those it defines (a template of the standard library's engine
# instantiated in it, a library linked in whole) and those it imports (a shared engine it calls).
# What a shared library uses inside (GLib's own patterns, the C library's regcomp that every
# program could import) is not the program's and is not read.
# Usage: check_linked_pattern_engines.sh PROGRAM...
set -eu
[ $# -gt 0 ] || { echo "usage: check_linked_pattern_engines.sh PROGRAM..." >&2; exit 2; }

# C interfaces, as the whole symbol (a version after @ aside; ICU's carry a _NN suffix): POSIX's
# and glibc's GNU interface, PCRE and PCRE2, Oniguruma, TRE, GLib, ICU.
c_names='regcomp|regexec|regfree|regerror|re_comp|re_exec|re_compile_pattern|re_compile_fastmap|re_search|re_search_2|re_match|re_match_2|re_set_syntax|re_set_registers|pcre(2|16|32)?_[[:alnum:]_]+|onig_[[:alnum:]_]+|onigenc_[[:alnum:]_]+|tre_[[:alnum:]_]+|g_regex_[[:alnum:]_]+|g_match_info_[[:alnum:]_]+|uregex_[[:alnum:]_]+'
# C++ types and functions, anywhere in a demangled name (a template argument too): the standard
# library's (its inline namespace or none), Boost.Regex and Xpressive, ICU, glibmm, Qt.
cxx_names='std::(__cxx11::)?(basic_regex|regex_traits|regex_iterator|regex_token_iterator|regex_error|regex_search|regex_match|regex_replace)[^[:alnum:]_]|std::__detail::_(Compiler|Executor|Scanner|NFA|BracketMatcher)<|boost::(re_detail[[:alnum:]_]*|basic_regex<|regex_(search|match|replace)|xpressive)::?|icu(_[[:digit:]]+)?::Regex(Matcher|Pattern)|Glib::Regex|(^|[^[:alnum:]_])Q(RegularExpression|RegExp)[^[:alnum:]_]'

status=0
for program in "$@"; do
  # The symbol table, else (a stripped program) the dynamic one.
  if ! symbols=$(nm -C "$program" 2>/dev/null) || [ -z "$symbols" ]; then
    if ! symbols=$(nm -C -D "$program" 2>/dev/null) || [ -z "$symbols" ]; then
      printf 'check_linked_pattern_engines: no symbols could be read from %s\n' "$program" >&2
      status=1
      continue
    fi
  fi
  # Each line's address and type go; what is left is the name, read as a whole for C names.
  found=$(printf '%s\n' "$symbols" | sed -E 's/^[[:xdigit:]]* +[[:alpha:]?-] //' |
    grep -E "^($c_names)(@.*)?\$|$cxx_names" | sort -u || true)
  if [ -n "$found" ]; then
    count=$(printf '%s\n' "$found" | wc -l)
    printf 'a backtracking pattern engine is linked (only RE2 matches outside text): %s, %s symbols, such as:\n' \
      "$program" "$count" >&2
    printf '%s\n' "$found" | head -n 5 | sed 's/^/  /' >&2
    status=1
  fi
done
exit $status

#!/bin/sh
# Outside text is matched by RE2 alone, whose cost is linear in the text. A backtracking engine
# (the standard library's, Boost's and its C interface, ICU's, GLib's, PCRE's, QuickJS's
# libregexp, the C library's <regex.h>, and the matchers of an embedded Tcl, Lua or Python
# interpreter) can take the
# square of a text's length or more on one pattern, so no C or C++ source of the program names
# one: its header, its types or its calls, qualified or reached through a using-directive or a
# namespace alias. GLib's and the C library's need no new dependency (GTK links GLib), so they
# are the easiest to reach for. This check reads the plain forms before a build; what a built
# program links, whatever its source's spelling, is read by check_linked_pattern_engines.sh.
#
# A source is read as its compiler reads it before it sees names: spliced lines joined, comments
# left out, strings (raw strings too) told apart from code, and a name whose qualifier ends one
# line read on with the next. Whatever does not read so (a comment or a raw string left open)
# is refused: a misread may only refuse.
# Usage: check_pattern_engines.sh SOURCE_ROOT
set -eu
root=${1:?source root}
# The root's own trailing slashes are dropped, so that the paths printed read as usual.
while [ "$root" != / ] && [ "${root%/}" != "$root" ]; do
  root=${root%/}
done
status=0

# The table of refused forms. Headers; then qualified names (blanks around :: and inline
# namespaces such as std::__cxx11 between); then the C interfaces' names, which no prefix guards.
headers='regex|regex\.h|regexp\.h|bits/regex[^">]*|boost/regex[^">]*|boost/cregex\.hpp|libregexp\.h|boost/xpressive[^">]*|unicode/(regex|uregex)\.h|glib/gregex\.h|glibmm/regex\.h|pcre2?\.h|pcre2?posix\.h|pcrecpp\.h|(tcl8\.[0-9]+/)?tcl\.h|(lua5\.[0-9]/)?lualib\.h|(python3\.[0-9]+/)?Python\.h'
std_names='w?regex|basic_regex|regex_[a-z_]+'
boost_names='w?regex|basic_regex|regex_[a-z_]+|u32regex[a-z_]*|xpressive'
through='[[:space:]]*::([[:space:]]*[[:alnum:]_]+[[:space:]]*::)*[[:space:]]*'
c_names='RegexMatcher|RegexPattern|uregex_[[:alnum:]_]+|GRegex[[:alnum:]_]*|g_regex_[[:alnum:]_]+|GMatchInfo|g_match_info_[[:alnum:]_]+|G_REGEX_[[:alnum:]_]+|(regcomp|regexec|regfree|regerror)[AW]?|regex_t[AW]?|regmatch_t|regoff_t|lre_(compile|exec)[[:alnum:]_]*|re_compile_pattern|re_compile_fastmap|re_search_2|re_match_2|re_set_syntax|re_set_registers|re_pattern_buffer|re_syntax_options|pcre(2|16|32)?_[[:alnum:]_]+|PCRE2?_[[:alnum:]_]+|Tcl_RegExp[[:alnum:]_]*|Tcl_GetRegExpFromObj|Tcl_CreateInterp|Tcl_Main|luaopen_string|luaL_openlibs|PyInit__sre|Py_Initialize(Ex|FromConfig)?|Py_(Bytes)?Main'
pattern="((#|%:)[[:space:]]*include[[:space:]]*[<\"]($headers)[\">])|(^|[^[:alnum:]_])std$through($std_names)([^[:alnum:]_]|\$)|(^|[^[:alnum:]_])boost$through($boost_names)([^[:alnum:]_]|\$)|(^|[^[:alnum:]_])(Glib|pcrecpp)[[:space:]]*::|(^|[^[:alnum:]_])($c_names)([^[:alnum:]_]|\$)"
# The same names unqualified, in a file where std's or Boost's names stand without their prefix.
bare="(^|[^[:alnum:]_])($boost_names)([^[:alnum:]_]|\$)"
opened='(^|[^[:alnum:]_])(using[[:space:]]+namespace|namespace[[:space:]]+[[:alnum:]_]+[[:space:]]*=)[[:space:]]*(::[[:space:]]*)?(std|boost)[[:space:]]*;'
# What selects a file to read: any of the names, or a spliced line, which may join one.
candidate='regex|xpressive|regcomp|regexec|regfree|regerror|regmatch|regoff|re_(compile|search|match|set)|GMatchInfo|g_match_info|pcre|Glib|lre_(compile|exec)|libregexp|Tcl_Reg|Tcl_GetReg|Tcl_CreateInterp|Tcl_Main|tcl\.h|luaopen_string|luaL_openlibs|lualib|Py_Init|Py_Main|Py_BytesMain|PyInit|Python\.h|(\\[[:space:]]*$)'

# The reader. Prints each line of a file with its comments left out, at its own number (a line
# spliced onto the one before, or read on with the one before, prints empty); with strip=1 each
# string's and character literal's content is left out too. Exits 3 when the file ends inside a
# comment or a raw string.
reader='
function ident_run_start(s, i,    j) {
  j = i - 1
  while (j >= 1 && substr(s, j, 1) ~ /[A-Za-z0-9_.\047]/) j--
  return j + 1
}
# The end of a quoted literal that opens at i (its closing quote), or 0 when the line ends first.
function literal_end(s, i, q,    j, n, c) {
  n = length(s)
  for (j = i + 1; j <= n; j++) {
    c = substr(s, j, 1)
    if (c == "\\") j++
    else if (c == q) return j
  }
  return 0
}
function lex(s,    out, i, n, c, k, rest, start, prefix, delim, e) {
  out = ""; i = 1; n = length(s)
  while (i <= n) {
    if (state == "block") {
      k = index(substr(s, i), "*/")
      if (k == 0) return out
      i += k + 1; state = "code"; out = out " "; continue
    }
    if (state == "raw") {
      k = index(substr(s, i), raw_close)
      if (k == 0) { if (!strip) out = out substr(s, i); return out }
      e = i + k - 1 + length(raw_close)
      out = out (strip ? "\"" : substr(s, i, e - i))
      i = e; state = "code"; continue
    }
    rest = substr(s, i)
    if (!match(rest, /["\047\/]/)) return out rest
    out = out substr(rest, 1, RSTART - 1)
    i += RSTART - 1
    c = substr(s, i, 1)
    if (c == "/") {
      if (substr(s, i + 1, 1) == "/") return out
      if (substr(s, i + 1, 1) == "*") { state = "block"; i += 2; continue }
      out = out c; i++; continue
    }
    start = ident_run_start(s, i)
    prefix = substr(s, start, i - start)
    if (c == "\047" && prefix ~ /^\.?[0-9]/) { out = out c; i++; continue } # a digit separator
    if (c == "\"" && prefix ~ /^(u8|u|U|L)?R$/) {
      k = index(substr(s, i + 1), "(")
      delim = k > 0 ? substr(s, i + 1, k - 1) : ""
      if (k > 0 && k <= 17 && delim !~ /[ \t\\)]/) {
        raw_close = ")" delim "\""
        out = out (strip ? "\"" : substr(s, i, k + 1))
        i += k + 1; state = "raw"; continue
      }
      out = out c; i++; continue # no raw string after all: read on as code
    }
    e = literal_end(s, i, c)
    if (e == 0) { out = out c; i++; continue } # a quote left open: its line reads as code
    out = out (strip ? c c : substr(s, i, e - i + 1))
    i = e + 1
  }
  return out
}
function held_on(text) {
  return pending ~ /::[ \t]*$/ || pending ~ /(^|[^A-Za-z0-9_])(std|boost|Glib|pcrecpp)[ \t]*$/ || text ~ /^[ \t]*::/
}
function emit(text) {
  if (strip) { print text; return }
  if (have_pending && held_on(text)) { pending = pending " " text; held++; return }
  flush(); pending = text; have_pending = 1
}
function flush() {
  if (have_pending) { print pending; for (; held > 0; held--) print "" }
  have_pending = 0
}
BEGIN { state = "code" }
{
  line = $0; sub(/\r$/, "", line); spliced = 0
  while (line ~ /\\[ \t]*$/) {
    sub(/\\[ \t]*$/, "", line)
    if ((getline more) <= 0) break
    sub(/\r$/, "", more); line = line more; spliced++
  }
  emit(lex(line))
  for (; spliced > 0; spliced--) emit("")
}
END { flush(); if (state != "code") exit 3 }
'

# Prints each line of one file that names an engine, as FILE:LINE:CODE.
check_file() {
  if ! code=$(awk -v strip=0 "$reader" "$1") || ! stripped=$(awk -v strip=1 "$reader" "$1"); then
    printf '%s:1:ends inside a comment or a raw string, so it is not read and is refused\n' "$1"
    return
  fi
  { printf '%s\n' "$code" | grep -nE "$pattern" || true
    if printf '%s\n' "$code" | tr '\n' ' ' | grep -qE "$opened"; then
      printf '%s\n' "$stripped" | grep -nE "$bare" | while IFS= read -r hit; do
        n=${hit%%:*}
        printf '%s\n' "$code" | sed -n "${n}{s/^/$n:/;p;}"
      done
    fi
  } | sort -t: -k1,1n -u | while IFS= read -r line; do printf '%s:%s\n' "$1" "$line"; done
}

for dir in src resources; do
  [ -d "$root/$dir" ] || continue
  found=$(grep -rliE --include='*.c' --include='*.cc' --include='*.cpp' --include='*.cxx' --include='*.c++' \
      --include='*.C' --include='*.h' --include='*.hh' --include='*.hpp' --include='*.hxx' --include='*.h++' \
      --include='*.H' --include='*.ipp' --include='*.inl' --include='*.tpp' --include='*.tcc' --include='*.txx' \
      --include='*.ixx' --include='*.cppm' --include='*.ccm' --include='*.cxxm' --include='*.mpp' --include='*.inc' \
      -e "$candidate" "$root/$dir" |
    while IFS= read -r file; do check_file "$file"; done)
  if [ -n "$found" ]; then
    printf '%s\n' "$found" | sed 's/^/a backtracking pattern engine (only RE2 matches outside text): /' >&2
    status=1
  fi
done
exit $status

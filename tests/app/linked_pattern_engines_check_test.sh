#!/usr/bin/env bash
# scripts/check_linked_pattern_engines.sh refuses a program that instantiates, imports, links
# statically or looks up by name a pattern engine other than RE2, however its source spells it,
# and a stripped program, which it cannot judge; it passes one that matches with RE2 only, links
# a library that uses an engine inside, or is the script runner holding QuickJS's engine.
#   linked_pattern_engines_check_test.sh SOURCE_DIR
set -euo pipefail
check="$1/scripts/check_linked_pattern_engines.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
glib=$(pkg-config --cflags --libs glib-2.0)

# A shared library that stands for an engine the machine lacks: it exports the engine's names,
# and a program that calls them imports them as it would from the engine itself.
cat > "$scratch/engines.cpp" <<'EOF'
extern "C" int onig_new(void**, char const*, char const*) { return 0; }
extern "C" int tre_regcomp(void*, char const*, int) { return 0; }
struct QRegularExpression { explicit QRegularExpression(char const*); };
QRegularExpression::QRegularExpression(char const*) {}
EOF
g++ -shared -fPIC -o "$scratch/libengines.so" "$scratch/engines.cpp"
engines="-L$scratch -lengines -Wl,-rpath,$scratch"

failures=0
# pass|fail|refused (cannot be judged), NAME, the program's source (\n between lines), what it
# links (glib, engines: the library above, or flags), and the program's file name when it matters.
while IFS='|' read -r want name source flags file; do
  mkdir -p "$scratch/${name// /-}"
  program=$scratch/${name// /-}/${file:-program}
  printf '%b\n' "$source" > "$program.cpp"
  case $flags in
    glib) flags=$glib ;;
    engines) flags=$engines ;;
  esac
  # shellcheck disable=SC2086 # the flags are words
  if ! g++ -std=c++20 -o "$program" "$program.cpp" $flags 2> "$program.log"; then
    echo "FAIL $name: the program does not build: $(cat "$program.log")" >&2
    failures=$((failures + 1))
    continue
  fi
  output=$(sh "$check" "$program" 2>&1) && status=0 || status=$?
  case $want in
    fail) words="only RE2" ;;
    refused) words="cannot be judged" ;;
  esac
  if [[ $want == pass && $status -ne 0 ]] ||
     [[ $want != pass && ( $status -eq 0 || $output != *"$words"* || $output != *"$program"* ) ]]; then
    echo "FAIL $name: expected $want, got status $status: $output" >&2
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
done <<'CASES'
fail|the standard engine through a using alias|#include <regex>\nusing matcher = std::regex;\nint main(int, char** argv) { matcher m("a+"); return std::regex_search(argv[0], m); }|
fail|the standard engine through a namespace alias and its inline namespace|#include <regex>\nnamespace lib = std::__cxx11;\nint main(int, char** argv) { lib::basic_regex<char> m("a+"); return std::regex_match(argv[0], m); }|
fail|the C library's engine|#include <regex.h>\nint main(int, char** argv) { regex_t r; int e = regcomp(&r, "a+", REG_EXTENDED); if (e == 0) { e = regexec(&r, argv[0], 0, nullptr, 0); regfree(&r); } return e; }|
fail|GLib's engine|#include <glib.h>\nint main(int, char** argv) { return g_regex_match_simple("a+", argv[0], GRegexCompileFlags(0), GRegexMatchFlags(0)); }|glib
fail|a shared engine under Oniguruma's name|extern "C" int onig_new(void**, char const*, char const*);\nint main() { void* r = nullptr; return onig_new(&r, "a", "b"); }|engines
fail|a shared engine under TRE's name|extern "C" int tre_regcomp(void*, char const*, int);\nint main() { return tre_regcomp(nullptr, "a+", 0); }|engines
fail|a shared engine under Qt's class name|struct QRegularExpression { explicit QRegularExpression(char const*); };\nint main() { QRegularExpression r("a+"); (void)r; }|engines
fail|the standard engine with the standard library linked statically|#include <regex>\nint main(int, char** argv) { std::regex m("a+"); return std::regex_search(argv[0], m); }|-static-libstdc++
refused|the same program stripped|#include <regex>\nint main(int, char** argv) { std::regex m("a+"); return std::regex_search(argv[0], m); }|-s -static-libstdc++
refused|a stripped program that matches with RE2 only|#include <re2/re2.h>\nint main(int, char** argv) { return RE2::PartialMatch(argv[0], "a+"); }|-s -lre2
fail|Boost's C interface|#include <boost/cregex.hpp>\nint main(int, char** argv) { boost::regex_tA r; int e = boost::regcompA(&r, "a+", 0); if (e == 0) { e = boost::regexecA(&r, argv[0], 0, nullptr, 0); boost::regfreeA(&r); } return e; }|-lboost_regex
fail|the C library's engine looked up by name|#include <dlfcn.h>\nint main() { return dlsym(RTLD_DEFAULT, "regcomp") != nullptr; }|
fail|an engine's library opened by name|#include <dlfcn.h>\nint main(int, char** argv) { void* lib = dlopen("libpcre2-8.so.0", RTLD_NOW); return lib != nullptr && dlsym(lib, argv[0]) != nullptr; }|
fail|a C++ engine looked up by its mangled name|#include <dlfcn.h>\nint main() { return dlsym(RTLD_DEFAULT, "_ZN5boost13re_detail_50011raw_storage6resizeEm") != nullptr; }|
fail|QuickJS's engine in another program|extern "C" int lre_exec(char const* text) { return text[0]; }\nint main(int, char** argv) { return lre_exec(argv[0]); }||tarvex
pass|QuickJS's engine in the script runner|extern "C" int lre_exec(char const* text) { return text[0]; }\nint main(int, char** argv) { return lre_exec(argv[0]); }||tarvex-script-runner
fail|another engine in the script runner|#include <regex.h>\nint main(int, char** argv) { regex_t r; int e = regcomp(&r, "a+", REG_EXTENDED); if (e == 0) { e = regexec(&r, argv[0], 0, nullptr, 0); regfree(&r); } return e; }||tarvex-script-runner
fail|Tcl's matcher|extern "C" void* Tcl_RegExpCompile(void*, char const*);\nint main(int, char** argv) { return Tcl_RegExpCompile(nullptr, argv[0]) != nullptr; }|-l:libtcl8.6.so
fail|a Tcl interpreter, whose scripts have regexp|extern "C" void* Tcl_CreateInterp();\nint main() { return Tcl_CreateInterp() != nullptr; }|-l:libtcl8.6.so
fail|Tcl's engine linked statically|extern "C" void* Tcl_CreateInterp();\nint main() { return Tcl_CreateInterp() != nullptr; }|-Wl,--whole-archive -l:libtcl8.6.a -Wl,--no-whole-archive -lz -lm -ldl -lpthread
fail|Lua's string library, its find and gsub|extern "C" int luaopen_string(void*);\nint main() { return luaopen_string(nullptr); }|-l:liblua5.3.so.0
fail|Lua with all its libraries|extern "C" void luaL_openlibs(void*);\nint main(int argc, char**) { if (argc > 5) luaL_openlibs(nullptr); }|-l:liblua5.3.so.0
fail|Lua's library opened by name|#include <dlfcn.h>\nint main() { return dlopen("liblua5.3.so.0", RTLD_NOW) != nullptr; }|
fail|an embedded Python, which imports re|extern "C" void Py_Initialize();\nint main(int argc, char**) { if (argc > 5) Py_Initialize(); }|-l:libpython3.11.so.1.0
fail|Python's re module called by itself|extern "C" void* PyInit__sre();\nint main(int argc, char**) { return argc > 5 && PyInit__sre() != nullptr; }|-l:libpython3.11.so.1.0
fail|Python's library opened by name|#include <dlfcn.h>\nint main() { return dlopen("libpython3.11.so.1.0", RTLD_NOW) != nullptr; }|
pass|RE2 only|#include <re2/re2.h>\nint main(int, char** argv) { return RE2::PartialMatch(argv[0], "a+"); }|-lre2
pass|its own functions whose names hold an engine's|namespace app {\nint score_search(int n) { return n; }\nint store_match(int n) { return n + 1; }\n}\nint main(int argc, char**) { return app::score_search(argc) + app::store_match(argc); }|
pass|GLib linked but no pattern of its own|#include <glib.h>\nint main(int, char** argv) { char* copy = g_strdup(argv[0]); g_free(copy); }|glib
CASES

# A file that is no program is refused, never passed.
output=$(sh "$check" "$scratch/engines.cpp" 2>&1) && status=0 || status=$?
if [[ $status -eq 0 ]]; then
  echo "FAIL a file without symbols: passed: $output" >&2
  failures=$((failures + 1))
else
  echo "ok a file without symbols"
fi

[[ $failures -eq 0 ]]

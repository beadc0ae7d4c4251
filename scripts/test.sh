#!/usr/bin/env bash
# Builds Tarvex with its tests and runs every test.
# --sanitize [AREA...]: the same in ./build-sanitize, everything built with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report of ours fails the test that made it. Areas given (folder
# names under tests/: core, platform, ...) build and run only those areas' test programs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$root/build
build_args=()
ctest_args=()
if [[ ${1-} == --sanitize ]]; then
  shift
  build_dir=$root/build-sanitize
  export TARVEX_SANITIZE=ON
  # Leaks are checked at exit; the desktop libraries' own ones are suppressed by name.
  export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1
  export LSAN_OPTIONS=suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  if (($# > 0)); then
    for area in "$@"; do
      if [[ ! $area =~ ^[a-z_]+$ || ! -f $root/tests/$area/CMakeLists.txt || $area =~ ^(support|fuzz|benchmarks)$ ]]; then
        echo "test.sh: no test area '$area' (a folder under tests/)" >&2
        exit 2
      fi
    done
    # Each area's tests carry its name as their label; a pattern that picks no test is a fault.
    build_args=(--target "${@/%/_area_tests}")
    ctest_args=(-L "^($(IFS='|'; echo "$*"))\$" --no-tests=error)
  fi
elif (($# > 0)); then
  echo "usage: scripts/test.sh [--sanitize [AREA...]]" >&2
  exit 2
fi
TARVEX_BUILD_DIR=$build_dir "$root/scripts/build.sh" "${build_args[@]}"
cd "$build_dir"
# Most tests wait on their children, servers and timers more than they compute: twice as many at
# once as there are cores keeps the cores busy (the whole suite on two cores: 427 s, against about
# 960 s one test a core).
ctest --output-on-failure -j "$((2 * $(nproc)))" --timeout 600 "${ctest_args[@]}"

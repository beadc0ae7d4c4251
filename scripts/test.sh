#!/usr/bin/env bash
# Builds Tarvex with its tests and runs every test.
# --sanitize: the same in ./build-sanitize, everything built with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report of ours fails the test that made it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$root/build
if [[ ${1-} == --sanitize ]]; then
  build_dir=$root/build-sanitize
  export TARVEX_SANITIZE=ON
  # Leaks are checked at exit; the desktop libraries' own ones are suppressed by name.
  export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1
  export LSAN_OPTIONS=suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
elif [[ $# -gt 0 ]]; then
  echo "usage: scripts/test.sh [--sanitize]" >&2
  exit 2
fi
TARVEX_BUILD_DIR=$build_dir "$root/scripts/build.sh"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" --timeout 600

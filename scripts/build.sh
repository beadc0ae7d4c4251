#!/usr/bin/env bash
# Configures and builds Tarvex (and its tests unless TARVEX_BUILD_TESTS=OFF) in ./build, or in
# $TARVEX_BUILD_DIR; TARVEX_SANITIZE=ON builds with AddressSanitizer and UndefinedBehaviorSanitizer;
# TARVEX_BUILD_BENCHMARKS=OFF leaves the benchmark programs out of a build with tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/bootstrap.sh"
build_dir=${TARVEX_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEX_BUILD_TESTS="${TARVEX_BUILD_TESTS:-ON}" -DTARVEX_SANITIZE="${TARVEX_SANITIZE:-OFF}" \
  -DTARVEX_BUILD_BENCHMARKS="${TARVEX_BUILD_BENCHMARKS:-ON}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" "$@"

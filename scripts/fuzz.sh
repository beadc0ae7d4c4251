#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in ./build-fuzz and runs each for a short time from its seed corpus in tests/fuzz/<target>/corpus.
# New inputs go to a scratch folder, never into the repository. FUZZ_SECONDS sets the time per
# target (default 20). A crash fails the run and leaves its input under build-fuzz/findings.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/bootstrap.sh"
build_dir=$root/build-fuzz
seconds=${FUZZ_SECONDS:-20}
targets=(json_read bridge_message chat_sync_records sign_in_callback update_manifest genui_document)

CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEX_FUZZ=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in "${targets[@]}"; do
  scratch=$build_dir/corpus/$target
  findings=$build_dir/findings/$target
  mkdir -p "$scratch" "$findings"
  echo "fuzz: $target for ${seconds}s"
  if ! "$build_dir/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$scratch" "$root/tests/fuzz/$target/corpus" \
      >"$build_dir/fuzz-$target.log" 2>&1; then
    tail -n 60 "$build_dir/fuzz-$target.log" >&2
    failed+=("$target")
  else
    grep -E '^Done [0-9]+ runs' "$build_dir/fuzz-$target.log" || true
  fi
done
if ((${#failed[@]} > 0)); then
  echo "fuzz: ${#failed[@]} failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran clean"

#!/usr/bin/env bash
# Measures the build the way a small machine meets it: a cold build in a fresh tree, with no
# compile served by ccache, beside the rebuild after touching one source file. Both run pinned to
# the same cores with as many jobs as cores (default two: taskset -c 0,1, -j2).
#
#   tools/build_time.sh [--cpus LIST] [--target T]... [--touch FILE] [--dir DIR] [--keep]
#
# --cpus LIST   the cores to pin to, as taskset takes them (default 0,1); the jobs are their count
# --target T    build only T (repeatable): a quick before/after figure for one heavy target
# --touch FILE  the source touched for the rebuild (default src/core/text.cpp)
# --dir DIR     the build tree (default a new folder under /tmp); it must not exist
# --keep        leave the tree behind, to look at its size or reuse it
# TARVEX_SANITIZE=ON measures the sanitizer configuration instead; TARVEX_BUILD_BENCHMARKS=OFF
# leaves the benchmark programs out, as CI's trees do.
#
# ccache is kept out of every compile with CCACHE_DISABLE, so the figures do not depend on what
# the user's cache holds; the touched file is compiled for real, as after an edit. The load
# average is printed with each figure: other work on the machine slows both.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=0,1
targets=()
touch_file=src/core/text.cpp
dir=
keep=0
while (($#)); do
  case $1 in
    --cpus) cpus=$2; shift 2 ;;
    --target) targets+=("$2"); shift 2 ;;
    --touch) touch_file=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) sed -n '2,15p' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
  esac
done
[[ -f $root/$touch_file ]] || { echo "build_time: no such source: $touch_file" >&2; exit 2; }
jobs=$(taskset -c "$cpus" nproc)
if [[ -z $dir ]]; then
  dir=$(mktemp -d /tmp/tarvex-build-time.XXXXXX)
  rmdir "$dir"
fi
[[ ! -e $dir ]] || { echo "build_time: $dir exists; give a new folder" >&2; exit 2; }
if ((!keep)); then
  trap 'rm -rf "$dir"' EXIT
fi

export CCACHE_DISABLE=1
load() { cut -d' ' -f1-3 /proc/loadavg; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
build_args=(--build "$dir" -j "$jobs")
if ((${#targets[@]})); then
  build_args+=(--target "${targets[@]}")
fi
# build NAME: one pinned build; sets wall and cpu (user + system of every compile and link), in
# seconds, and steps.
build() {
  local log=$dir/build_time-$1.log times
  TIMEFORMAT='%R %U %S'
  { time taskset -c "$cpus" cmake "${build_args[@]}" >"$log" 2>&1; } 2>"$dir/build_time-$1.times" ||
    { tail -n 40 "$log" >&2; exit 1; }
  read -r wall user system <"$dir/build_time-$1.times"
  cpu=$(awk -v a="$user" -v b="$system" 'BEGIN { printf "%.1f", a + b }')
  steps=$(grep -c '^\[' "$log" || true)
}

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEX_BUILD_TESTS=ON -DTARVEX_SANITIZE="${TARVEX_SANITIZE:-OFF}" \
  -DTARVEX_BUILD_BENCHMARKS="${TARVEX_BUILD_BENCHMARKS:-ON}" >/dev/null
echo "build_time: cold build of ${targets[*]:-everything} on cores $cpus with -j$jobs (load $(load))"
build cold
cold=$wall
echo "build_time: cold: $(ratio "$wall" 60) min ($wall s), cpu $(ratio "$cpu" 60) min, $steps steps (load $(load))"

touch "$root/$touch_file"
build touch
echo "build_time: touch $touch_file: $wall s, cpu $cpu s, $steps steps (load $(load))"
echo "build_time: cold / touch = $(ratio "$cold" "$wall")"
echo "build_time: tree $(du -sh "$dir" | cut -f1)"
if ((keep)); then
  echo "build_time: kept $dir"
fi

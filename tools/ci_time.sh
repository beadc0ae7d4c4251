#!/usr/bin/env bash
# Measures CI the way a new machine meets it: `.ci/run` on a fresh clone of the committed HEAD,
# pinned to the given cores (its builds and tests then run as many jobs as cores), with no compile
# served by ccache unless --warm. Prints the wall and CPU time (user + system) of each stage: configure, build
# and tests of each tree, and the fuzz targets' configure, build and runs.
#
#   tools/ci_time.sh [--cpus LIST] [--dir DIR] [--keep] [--warm]
#
# --cpus LIST   the cores to pin to, as taskset takes them (default 0,1)
# --dir DIR     the folder of the clone and its trees (default a new folder under /tmp); it must
#               not exist
# --keep        leave the folder behind, to look at its trees and logs
# --warm        let ccache serve compiles, as on a machine that has run CI before
#
# Each `cmake` and `ctest` that the CI scripts start runs through a shim on PATH that times it;
# what no shim timed (the installer check, the fuzz runs) is the stage's remainder. The load
# average is printed with each stage: other work on the machine slows every figure but the CPU.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=0,1
dir=
keep=0
warm=0
while (($#)); do
  case $1 in
    --cpus) cpus=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --warm) warm=1; shift ;;
    *) sed -n '2,14p' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
  esac
done
if [[ -z $dir ]]; then
  dir=$(mktemp -d /tmp/tarvex-ci-time.XXXXXX)
  rmdir "$dir"
fi
[[ ! -e $dir ]] || { echo "ci_time: $dir exists; give a new folder" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
if ((!keep)); then
  trap 'rm -rf "$dir"' EXIT
fi

git clone --quiet --no-local "$root" "$dir/src"
git -C "$dir/src" checkout --quiet --detach "$(git -C "$root" rev-parse HEAD)"

# The shims: one line per configure, build or test run, in the order they ran.
times=$dir/stages.times
mkdir -p "$dir/shims"
for tool in cmake ctest; do
  real=$(command -v "$tool")
  cat >"$dir/shims/$tool" <<EOF
#!/usr/bin/env bash
case "$tool \$*" in
  "cmake --build "*) stage=build; tree=\$2 ;;
  "cmake "*" -B "*) stage=configure; tree=\$(printf '%s\n' "\$@" | sed -n '/^-B\$/{n;p;q}') ;;
  ctest*) stage=tests; tree=\$PWD ;;
  *) exec "$real" "\$@" ;;
esac
start=\$(date +%s.%N)
/usr/bin/time -f '%U %S' -o "$dir/shims/\$\$.cpu" "$real" "\$@" && status=0 || status=\$?
end=\$(date +%s.%N)
# time adds a line before its figures when the command failed.
read -r user system < <(tail -n 1 "$dir/shims/\$\$.cpu")
echo "\$(basename "\$tree") \$stage \$start \$end \$user \$system \$(cut -d' ' -f1-3 /proc/loadavg)" >>"$times"
exit \$status
EOF
  chmod +x "$dir/shims/$tool"
done

cache="ccache off"
if ((warm)); then
  cache="ccache on"
else
  export CCACHE_DISABLE=1
fi
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "ci_time: .ci/run of $(git -C "$dir/src" log -1 --format='%h %s' | cut -c1-72)"
echo "ci_time: on cores $cpus ($(taskset -c "$cpus" nproc) jobs), $cache, in $dir (load $(load))"
start=$(date +%s.%N)
status=0
PATH=$dir/shims:$PATH /usr/bin/time -f '%U %S' -o "$dir/total.cpu" \
  taskset -c "$cpus" "$dir/src/.ci/run" >"$dir/ci.log" 2>&1 || status=$?
end=$(date +%s.%N)
read -r user system < <(tail -n 1 "$dir/total.cpu")

awk -v start="$start" -v end="$end" -v user="$user" -v sys="$system" '
  function min(s) { return sprintf("%6.1f", s / 60) }
  {
    wall = $4 - $3; cpu = $5 + $6
    printf "ci_time: %-16s %-9s wall %s min  cpu %s min  (load %s %s %s)\n", $1, $2, min(wall), min(cpu), $7, $8, $9
    tree_wall[$1] += wall; tree_cpu[$1] += cpu; timed_wall += wall; timed_cpu += cpu
    if (!($1 in seen)) { seen[$1] = 1; order[++trees] = $1 }
  }
  END {
    for (i = 1; i <= trees; i++)
      printf "ci_time: %-16s together wall %s min  cpu %s min\n", order[i], min(tree_wall[order[i]]), min(tree_cpu[order[i]])
    printf "ci_time: %-26s wall %s min  cpu %s min  (installer check, fuzz runs)\n", "untimed rest", min(end - start - timed_wall), min(user + sys - timed_cpu)
    printf "ci_time: %-26s wall %s min  cpu %s min\n", ".ci/run", min(end - start), min(user + sys)
  }' "$times"
# Where each tree's build went, by kind of step: the ninja log's time of each step (on pinned
# cores with as many jobs as cores, about its CPU time).
for log in "$dir"/src/build*/.ninja_log; do
  awk -v tree="$(basename "$(dirname "$log")")" '
    NR > 1 { t[$4] = $2 - $1 }
    END {
      for (k in t) {
        kind = "other steps"
        if (k ~ /\.o$/) {
          if (k ~ /^tests\/benchmarks\//) kind = "benchmark objects"
          else if (k ~ /^tests\/fuzz\//) kind = "fuzz objects"
          else if (k ~ /^tests\//) kind = "test objects"
          else kind = "library objects"
        } else if (k ~ /\.a$/) kind = "archives"
        else if (k ~ /^(src|tests)\/.*\/[^\/.]+$/ && k !~ /\/(node_modules|managed-node|peers)\//) kind = "links"
        s[kind] += t[k]; n[kind]++
      }
      for (x in s) printf "ci_time: %-16s %-18s %5d steps %6.1f min\n", tree, x, n[x], s[x] / 60000
    }' "$log"
done
if ((status)); then
  tail -n 40 "$dir/ci.log" >&2
  log=$dir/ci.log
  if ((!keep)); then
    # The folder goes with the trap; its output stays.
    log=$(mktemp /tmp/tarvex-ci-time-log.XXXXXX)
    cp "$dir/ci.log" "$log"
  fi
  echo "ci_time: .ci/run failed ($status); its output is $log" >&2
  exit "$status"
fi
if ((keep)); then
  echo "ci_time: kept $dir"
fi

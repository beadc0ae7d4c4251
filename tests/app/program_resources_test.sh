#!/usr/bin/env bash
# Building the program alone (`scripts/run.sh` builds only `tarvex`) places everything that ships
# beside it: the program's build inputs include each resource folder's sources.
#   program_resources_test.sh BUILD_DIR SOURCE_DIR PROGRAM
set -euo pipefail
build_dir=$1 source_dir=$2 program=$3
inputs=$(ninja -C "$build_dir" -t inputs "$(realpath --relative-to="$build_dir" "$program")")
failures=0
for resource in resources/platform-node-runtime/package-lock.json resources/agent-runtime/package-lock.json \
    resources/agent-runtime/host.mjs resources/office-skills src/scripts/runner_main.cpp; do
  if grep -q "^$source_dir/$resource" <<<"$inputs"; then
    echo "ok $resource"
  else
    echo "FAIL building $(basename "$program") does not place $resource" >&2
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))

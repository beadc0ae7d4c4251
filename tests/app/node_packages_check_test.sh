#!/usr/bin/env bash
# scripts/check_node_packages.py refuses an installation that lacks a package this platform needs
# (npm skips such an optional package quietly when its Node is too old) or whose native module
# does not load, and passes one that lacks only other platforms' packages.
#   node_packages_check_test.sh SOURCE_DIR
set -euo pipefail
check="$1/scripts/check_node_packages.py"
node=$(command -v node) || { echo "node is missing" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A lock: sharp with its linux-x64 glibc package, and the packages of other platforms.
fixture() {
  local dir=$scratch/$1
  mkdir -p "$dir"
  cat > "$dir/package-lock.json" <<'LOCK'
{"lockfileVersion": 3, "packages": {
  "": {"name": "fixture", "dependencies": {"sharp": "1.0.0"}},
  "node_modules/sharp": {"version": "1.0.0", "engines": {"node": ">=20.9.0"}},
  "node_modules/@img/sharp-linux-x64": {"version": "1.0.0", "optional": true, "os": ["linux"], "cpu": ["x64"], "libc": ["glibc"], "engines": {"node": ">=20.9.0"}},
  "node_modules/@img/sharp-linuxmusl-x64": {"version": "1.0.0", "optional": true, "os": ["linux"], "cpu": ["x64"], "libc": ["musl"]},
  "node_modules/@img/sharp-darwin-arm64": {"version": "1.0.0", "optional": true, "os": ["darwin"], "cpu": ["arm64"]},
  "node_modules/fsevents": {"version": "1.0.0", "optional": true, "os": "darwin"},
  "node_modules/not-windows": {"version": "1.0.0", "os": ["!win32"]}
}}
LOCK
  for package in sharp @img/sharp-linux-x64 not-windows; do
    mkdir -p "$dir/node_modules/$package"
    echo '{"version": "1.0.0"}' > "$dir/node_modules/$package/package.json"
  done
  echo "$dir"
}

failures=0
expect() { # expect pass|fail NAME DIR [TEXT]
  local output status=0
  output=$(python3 "$check" "$3" "$node" 2>&1) || status=$?
  if [[ $1 == pass && $status -ne 0 ]] || [[ $1 == fail && $status -eq 0 ]] \
     || [[ -n ${4-} && $output != *"$4"* ]]; then
    echo "FAIL $2: expected $1${4:+ naming $4}, got status $status: $output" >&2
    failures=$((failures + 1))
  else
    echo "ok $2"
  fi
}

expect pass complete "$(fixture complete)"

dir=$(fixture skipped)
rm -rf "$dir/node_modules/@img/sharp-linux-x64"
expect fail "platform package skipped" "$dir" "node_modules/@img/sharp-linux-x64"

dir=$(fixture other-version)
echo '{"version": "0.9.0"}' > "$dir/node_modules/sharp/package.json"
expect fail "another version installed" "$dir" "node_modules/sharp 1.0.0 (installed: 0.9.0)"

dir=$(fixture unloadable)
echo 'not an ELF object' > "$dir/node_modules/@img/sharp-linux-x64/sharp.node"
expect fail "native module does not load" "$dir" "sharp.node"

exit $((failures > 0))

#!/usr/bin/env bash
# Installs the reference MCP servers that the MCP client tests talk to:
#   scripts/build_mcp_test_peers.sh OUTPUT_DIR
# OUTPUT_DIR receives node_modules installed from tests/fixtures/mcp's lockfile with
# `npm ci --ignore-scripts` by the pinned Node and npm (scripts/node_toolchain.sh: the servers
# need a newer Node than the machine may have), and bin/node, a link to that Node, which the tests
# run them with. Cached outside the build tree under the hash of the lock, this script and that
# toolchain, so clean clones install it once and then only copy it. Tests never download
# anything themselves.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[[ $# -eq 1 ]] || { echo "usage: build_mcp_test_peers.sh OUTPUT_DIR" >&2; exit 2; }
output=$1
source_dir="$root/tests/fixtures/mcp"
toolchain=$("$root/scripts/node_toolchain.sh")
node="$toolchain/bin/node"
key=$( (cat "$source_dir/package.json" "$source_dir/package-lock.json" "${BASH_SOURCE[0]}"; echo "$toolchain") \
  | sha256sum | cut -c1-32)
cache_root=${TARVEX_MCP_TEST_PEERS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvex/mcp-test-peers}
cache="$cache_root/$key"

if [[ ! -f "$cache/.installed" ]]; then
  mkdir -p "$cache_root"
  work=$(mktemp -d "$cache_root/.work-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cp "$source_dir/package.json" "$source_dir/package-lock.json" "$work/"
  (cd "$work" && PATH="$toolchain/bin:$PATH" "$node" "$toolchain/npm/bin/npm-cli.js" ci --ignore-scripts \
    --no-bin-links --no-audit --no-fund --no-update-notifier --loglevel=warn \
    --cache "$cache_root/.npm") >&2
  for entry in @modelcontextprotocol/server-everything/dist/index.js @modelcontextprotocol/server-filesystem/dist/index.js; do
    [[ -f "$work/node_modules/$entry" ]] || { echo "build_mcp_test_peers: $entry is missing" >&2; exit 1; }
  done
  rm -rf "$cache"
  mkdir -p "$cache"
  mv "$work/node_modules" "$cache/node_modules"
  touch "$cache/.installed"
fi

mkdir -p "$output/bin"
ln -sfn "$node" "$output/bin/node"
if [[ "$(cat "$output/node_modules/.tarvex-key" 2>/dev/null)" != "$key" ]]; then
  rm -rf "$output/node_modules" "$output/node_modules.tmp"
  cp -al "$cache/node_modules" "$output/node_modules.tmp" 2>/dev/null || {
    rm -rf "$output/node_modules.tmp"
    cp -a "$cache/node_modules" "$output/node_modules.tmp"
  }
  echo "$key" > "$output/node_modules.tmp/.tarvex-key"
  mv "$output/node_modules.tmp" "$output/node_modules"
fi

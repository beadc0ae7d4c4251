#!/bin/sh
# Runs the IM bridge script's tests: the pinned ACP client (installed from the lockfile with
# `npm ci --ignore-scripts`, cached outside the build tree by the lockfile's hash) drives the
# shipped script against a stand-in bridge.
# Usage: run_tests.sh WORK_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?work directory}
key=$(sha256sum "$here/package-lock.json" | cut -c1-16)
cache_root=${TARVEX_ACP_CLIENT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvex/acp-client}
cache=$cache_root/$key
if [ ! -f "$cache/.installed" ]; then
  mkdir -p "$cache_root"
  staging=$(mktemp -d "$cache_root/.work-XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  cp "$here/package.json" "$here/package-lock.json" "$staging/"
  (cd "$staging" && npm ci --ignore-scripts --no-audit --no-fund --no-update-notifier --loglevel=warn \
    --cache "$cache_root/.npm") >&2
  rm -rf "$cache"
  mkdir -p "$cache"
  mv "$staging/node_modules" "$cache/node_modules"
  rm -rf "$staging"
  trap - EXIT
  touch "$cache/.installed"
fi
mkdir -p "$work"
ln -sfn "$cache/node_modules" "$work/node_modules"
cp "$here/bridge_script.test.mjs" "$work/"
TARVEX_ACP_BRIDGE_SCRIPT="$here/../../../resources/im-runtime/tarvex-acp-bridge.mjs" exec node --test "$work/bridge_script.test.mjs"

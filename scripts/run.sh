#!/usr/bin/env bash
# Builds Tarvex and starts it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TARVEX_BUILD_TESTS=OFF TARVEX_BUILD_DIR="$root/build-app" "$root/scripts/build.sh" --target tarvex
exec "$root/build-app/src/app/tarvex" "$@"

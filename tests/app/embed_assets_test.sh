#!/usr/bin/env bash
# The asset embedder adds the program's own assets (the entry page's font) to a front-end only
# where the front-end has no file of that key: a built front-end that ships its own keeps it.
#   embed_assets_test.sh EMBED_ASSETS_TOOL
set -euo pipefail
tool=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/front/assets" "$scratch/own/assets"
echo '<!doctype html>' > "$scratch/front/index.html"
echo 'theirs' > "$scratch/front/assets/Font.otf"
echo 'ours' > "$scratch/own/assets/Font.otf"
echo 'ours only' > "$scratch/own/assets/Only.otf"
"$tool" "$scratch/front" "$scratch/out" "$scratch/out/deps.d" "$scratch/own"

failures=0
check() { # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then echo "ok $name"; else echo "FAIL $name" >&2; failures=$((failures + 1)); fi
}
table=$scratch/out/embedded_assets_table.cpp
# The asset entries: key, offset and length into the blob.
keys=$(grep -oE '^    \{"/[^"]*", [0-9]+u,' "$table" | sed -E 's/^    \{"([^"]*)".*/\1/' | tr '\n' ' ')
check "every key once, the front-end's and the program's own" [ "$keys" == "/assets/Font.otf /assets/Only.otf /index.html " ]
# The depfile names exactly the files that were embedded.
deps=$(cat "$scratch/out/deps.d")
check "the front-end's file of a shared key is the one embedded" grep -qF "$scratch/front/assets/Font.otf" <<<"$deps"
check "the program's file of that key is left out" bash -c '! grep -qF "$1" <<<"$2"' _ "$scratch/own/assets/Font.otf" "$deps"
check "a key the front-end lacks comes from the program" grep -qF "$scratch/own/assets/Only.otf" <<<"$deps"
exit $((failures > 0))

#!/usr/bin/env bash
# Builds the linux-x86_64 "doc-ai" pack of our own module (resources/doc-ai-pack) and signs it:
#   scripts/build_doc_ai_pack.sh OUT_DIR [SECRET_KEY] [VERSION]
# SECRET_KEY is a minisign secret key (default: the test key, for test builds only). Writes
# OUT_DIR/doc-ai-VERSION-linux-x86_64.tar.gz and OUT_DIR/doc-ai-VERSION.json, the manifest's
# platform record without its url.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: build_doc_ai_pack.sh OUT_DIR [SECRET_KEY] [VERSION]}"
key="${2:-$root/tests/fixtures/python-signing/test.key}"
version="${3:-1.0.0}"

mkdir -p "$out"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/python"
cp -R "$root/resources/doc-ai-pack/tarvex_doc_ai" "$stage/python/"
cp "$root/resources/doc-ai-pack/tarvex-doc-ai-engines.json" "$stage/python/"
find "$stage" -name __pycache__ -prune -exec rm -rf {} +

pack="$out/doc-ai-$version-linux-x86_64.tar.gz"
# Plain names only, no leading "./", fixed owners and times: the pack's bytes follow its sources.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime='2026-01-01 00:00:00' \
  -C "$stage" -cf - python | gzip -n -9 > "$pack"
rm -f "$pack.minisig"
minisign -S -s "$key" -m "$pack" -t "tarvex doc-ai $version" >/dev/null
size="$(stat -c %s "$pack")"
digest="$(sha256sum "$pack" | cut -d' ' -f1)"
signature="$(base64 -w0 "$pack.minisig")"
printf '{"sha256": "%s", "size": %s, "signature": "%s"}\n' "$digest" "$size" "$signature" > "$out/doc-ai-$version.json"
echo "$pack"

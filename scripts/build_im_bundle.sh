#!/usr/bin/env bash
# Writes the IM connector bundle ("im-runtime" among the program's resources) around a cc-connect
# executable and the bridge script: the upstream record, the bundle manifest with the hashes of
# its files, the target's evidence and provenance (unsigned: postSignBinarySha256 null) and
# minimal CycloneDX bills of materials.
#
#   scripts/build_im_bundle.sh OUT --connector FILE --archive-sha256 HEX --commit HEX [--bridge FILE]
set -euo pipefail

version="v1.4.1"
target="linux-amd64"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bridge="$root/resources/im-runtime/tarvex-acp-bridge.mjs"
out="" connector="" archive_sha="" commit=""

usage() { echo "usage: $0 OUT --connector FILE --archive-sha256 HEX --commit HEX [--bridge FILE]" >&2; exit 2; }
[[ $# -ge 1 ]] || usage
out="$1"; shift
while [[ $# -gt 0 ]]; do
  case "$1" in
    --connector) connector="$2"; shift 2 ;;
    --archive-sha256) archive_sha="$2"; shift 2 ;;
    --commit) commit="$2"; shift 2 ;;
    --bridge) bridge="$2"; shift 2 ;;
    *) usage ;;
  esac
done
[[ -f "$connector" && -f "$bridge" ]] || { echo "connector or bridge script missing" >&2; exit 1; }
[[ "$archive_sha" =~ ^[0-9a-f]{64}$ ]] || { echo "--archive-sha256 must be 64 lower-case hex digits" >&2; exit 1; }
[[ "$commit" =~ ^[0-9a-f]{40}$ ]] || { echo "--commit must be 40 lower-case hex digits" >&2; exit 1; }

hash_of() { sha256sum "$1" | cut -d' ' -f1; }
sbom() { # NAME: a CycloneDX document naming one component
  printf '{"bomFormat":"CycloneDX","specVersion":"1.5","version":1,"components":[{"type":"application","name":"%s","version":"%s"}]}\n' "$1" "$version"
}

rm -rf "$out"
bin="$out/bin/$target"
mkdir -p "$bin"
install -m 0755 "$connector" "$bin/cc-connect"
install -m 0644 "$bridge" "$out/tarvex-acp-bridge.mjs"
binary_sha="$(hash_of "$bin/cc-connect")"

printf '{"version":"%s","commit":"%s","buildContract":{"sourceRebuildAllowed":false,"fullAgentRegistryRequired":true,"fullPlatformRegistryRequired":true},"targets":{"%s":{"archiveSha256":"%s","binarySha256":"%s"}}}\n' \
  "$version" "$commit" "$target" "$archive_sha" "$binary_sha" > "$out/cc-connect-upstream.json"
printf '{"preSignBinarySha256":"%s","postSignBinarySha256":null}\n' "$binary_sha" > "$bin/provenance.json"
printf '{"upstreamVersion":"%s","upstreamCommit":"%s","target":"%s","officialArchiveSha256":"%s","preSignBinarySha256":"%s","postSignBinarySha256":null}\n' \
  "$version" "$commit" "$target" "$archive_sha" "$binary_sha" > "$bin/runtime-manifest.json"
sbom "cc-connect" > "$bin/runtime-sbom.cdx.json"
sbom "tarvex-im-runtime" > "$out/runtime-sbom.cdx.json"

files=""
for path in cc-connect-upstream.json runtime-sbom.cdx.json tarvex-acp-bridge.mjs "bin/$target/cc-connect" \
    "bin/$target/provenance.json" "bin/$target/runtime-manifest.json" "bin/$target/runtime-sbom.cdx.json"; do
  files+="${files:+,}\"$path\":\"$(hash_of "$out/$path")\""
done
printf '{"runtimeVersion":"%s","upstreamCommit":"%s","localOnly":true,"files":{%s}}\n' "$version" "$commit" "$files" \
  > "$out/runtime-manifest.json"
chmod 0644 "$out"/*.json "$bin"/*.json

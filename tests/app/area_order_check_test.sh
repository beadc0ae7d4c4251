#!/usr/bin/env bash
# scripts/check_area_order.sh refuses a tree with one back edge against the order of the areas,
# whatever form the include or the link takes, and passes a tree whose edges all point down.
#   area_order_check_test.sh SOURCE_DIR
set -euo pipefail
check="$1/scripts/check_area_order.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Two areas, low under high, whose every include and link points down or stays home.
fixture() {
  local dir=$scratch/$1
  mkdir -p "$dir/docs" "$dir/src/low" "$dir/src/high/part"
  printf '# Areas\n\n## The order of the areas\n\n```\nlow high\n```\n' > "$dir/docs/areas.md"
  cat > "$dir/src/low/CMakeLists.txt" <<'CMAKE'
tarvex_library(tarvex_low low.cpp)
target_link_libraries(tarvex_low PUBLIC fmt::fmt)
CMAKE
  cat > "$dir/src/high/CMakeLists.txt" <<'CMAKE'
# tarvex_library(tarvex_low_commented high.cpp) is a comment
tarvex_signing_key(tarvex_high_key TARVEX_HIGH_KEY tests/fixtures/high "the key")
tarvex_embedded_assets(tarvex_high_assets FROM assets)
tarvex_library(tarvex_high high.cpp) target_link_libraries(tarvex_high PUBLIC tarvex_low
  PRIVATE $<BUILD_INTERFACE:tarvex_low> "${tarvex_high_key}")
CMAKE
  printf '#include "low/low.hpp"\n#include <boost/asio.hpp>\n#include "./low.hpp"\n' > "$dir/src/low/low.cpp"
  printf '#include "low/low.hpp"\n#include <low/low.hpp>\n#include "../low/low.hpp"\n' > "$dir/src/high/high.cpp"
  printf '#include "../high.hpp"\n#include "../../low/low.hpp"\n' > "$dir/src/high/part/part.cpp"
  echo "$dir"
}

failures=0
expect() { # expect pass|fail NAME DIR [TEXT]
  local output status=0
  output=$(sh "$check" "$3" 2>&1) || status=$?
  if [[ $1 == pass && $status -ne 0 ]] || [[ $1 == fail && $status -eq 0 ]] \
     || [[ -n ${4-} && $output != *"$4"* ]]; then
    echo "FAIL $2: expected $1${4:+ naming $4}, got status $status: $output" >&2
    failures=$((failures + 1))
  else
    echo "ok $2"
  fi
}

expect pass "every edge points down" "$(fixture clean)"

# NAME, a file of the low area, the line added to it, and what the refusal names.
while IFS='|' read -r name file line text; do
  dir=$(fixture "${name// /-}")
  printf '%b\n' "$line" >> "$dir/src/low/$file"
  expect fail "$name" "$dir" "$text"
done <<'CASES'
quoted include|low.cpp|#include "high/high.hpp"|includes high/high.hpp of high, an upper area than low
angled include|low.cpp|#  include <high/high.hpp>|includes high/high.hpp of high, an upper area than low
include from the parent folder|low.cpp|#include "../high/high.hpp"|includes ../high/high.hpp of high, an upper area than low
link line over two lines|CMakeLists.txt|target_link_libraries(tarvex_low\\n  PRIVATE tarvex_high)|CMakeLists.txt:3 links tarvex_high of high
library of another function|CMakeLists.txt|target_link_libraries(tarvex_low PRIVATE tarvex_high_key)|links tarvex_high_key of high
generator expression|CMakeLists.txt|target_link_libraries(tarvex_low PRIVATE $<BUILD_INTERFACE:tarvex_high>)|links tarvex_high of high
link sharing its line|CMakeLists.txt|set(x 1) target_link_libraries(tarvex_low PRIVATE tarvex_high)|CMakeLists.txt:3 links tarvex_high of high
library of a third function|CMakeLists.txt|target_link_libraries(tarvex_low PRIVATE tarvex_high_assets)|links tarvex_high_assets of high
a number sign inside a quoted argument|CMakeLists.txt|target_link_libraries(tarvex_low PRIVATE "-DX=#" tarvex_high)|CMakeLists.txt:3 links tarvex_high of high
CASES

# A back edge in a CMakeLists that is read before the last one: an area below both sorts first.
dir=$(fixture early)
printf '# Areas\n\n## The order of the areas\n\n```\nbase low high\n```\n' > "$dir/docs/areas.md"
mkdir -p "$dir/src/base"
printf 'tarvex_library(tarvex_base base.cpp)\ntarvex_link_base()\ntarget_link_libraries(tarvex_base PRIVATE tarvex_low)\n' \
  > "$dir/src/base/CMakeLists.txt"
expect fail "a back edge in a list read first" "$dir" "CMakeLists.txt:3 links tarvex_low of low, an upper area than base"

dir=$(fixture unplaced)
mkdir -p "$dir/src/stray"
expect fail "an area without a place" "$dir" "src/stray has no place in the order of the areas"

[[ $failures -eq 0 ]]

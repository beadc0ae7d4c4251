#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Tarvex needs.
# Idempotent: a machine that already has them is left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  # A fast linker: an incremental build is mostly relinking the programs that carry a changed
  # library (cmake/TarvexTargets.cmake falls back to lld, then to the default).
  mold lld
  # The fuzz targets: clang 16 with its libFuzzer runtime (clang 14 cannot compile the
  # std::expected of libstdc++ 12).
  clang-16 libclang-rt-16-dev
  libsqlite3-dev libboost1.81-all-dev libboost-url1.81-dev libcurl4-openssl-dev
  nlohmann-json3-dev libssl-dev libarchive-dev zlib1g-dev libbrotli-dev libre2-dev
  libtomlplusplus-dev libuchardet-dev libmagic-dev libhowardhinnant-date-dev libfmt-dev
  libspdlog-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # The references of the start-up and download benchmarks.
  sqlite3 curl
  # A real HTTP proxy (the program alone, no service) for the client's HTTPS-through-a-proxy test.
  tinyproxy-bin
  xvfb xauth dbus dbus-x11 gnome-keyring xdg-utils python3
  # Info-ZIP's zip, a writer of the archive tests' zip files beside Python's zipfile.
  zip
  # zstd, which the HTTP client's tests encode a body with (curl decodes it).
  libzstd-dev
  # The accessibility bus's launcher, which the window's bus look-ups start (and their tests).
  at-spi2-core
  # xdg-mime finds a file's type with file(1), which xdg-utils only recommends.
  file
  # Unicode properties and full case mapping for the agent control channel's text rules.
  libicu-dev
  # The entry page's Chinese font, embedded by the build: the Simplified Chinese face of the
  # Noto Sans CJK collection, taken out of it with Debian's fontTools.
  fonts-noto-cjk python3-fonttools
  # The headless browser the office PDF exporter prints with.
  chromium-headless-shell
  # The managed Python runtime wraps Debian's python3 and needs its pip; the doc-ai pack works
  # over these document libraries; minisign checks the packs' test signatures.
  python3-pip pandoc python3-docx python3-openpyxl python3-xlrd python3-pdfminer minisign
  # pdftotext, whose words the doc-ai pack's PDF text is held to.
  poppler-utils
  # The YAML reading the SKILL.md front matter table is held to.
  python3-yaml
  # Interpreters whose own matchers backtrack, which the linked-engine check's table links for real:
  # Tcl's library and its static archive, Lua's, Python's.
  tcl8.6-dev liblua5.3-0 libpython3.11
)

# An npm client fetches the pinned Node and npm that install the runtimes' packages
# (scripts/node_toolchain.sh): the machine's own, else Debian's.
if ! command -v npm >/dev/null; then
  packages+=(npm)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
echo "bootstrap: installing ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

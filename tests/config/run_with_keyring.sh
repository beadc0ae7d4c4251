#!/usr/bin/env bash
# Runs a test program against a private Secret Service: its own D-Bus session bus and a fresh
# keyring, unlocked with a throw-away password, in a throw-away home. When the keyring daemon
# cannot start, this fails; it never lets the program run without one.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 PROGRAM [ARGS...]" >&2
  exit 2
fi

if [[ -z "${TARVEX_KEYRING_SESSION:-}" ]]; then
  if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
    echo "run_with_keyring: dbus-run-session and gnome-keyring-daemon are required (scripts/bootstrap.sh)" >&2
    exit 1
  fi
  exec env TARVEX_KEYRING_SESSION=1 dbus-run-session -- "$0" "$@"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_CACHE_HOME="$scratch/home/.cache"
export XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

# --unlock reads the new login keyring's password on standard input and makes it the default.
if ! keyring_env=$(printf '%s' 'tarvex-test-keyring' | gnome-keyring-daemon --unlock --components=secrets); then
  echo "run_with_keyring: gnome-keyring-daemon did not start" >&2
  exit 1
fi
eval "$keyring_env"

owned=false
for _ in $(seq 1 50); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    owned=true
    break
  fi
  sleep 0.1
done
if [[ $owned != true ]]; then
  echo "run_with_keyring: the Secret Service did not appear on the session bus" >&2
  exit 1
fi

"$@"

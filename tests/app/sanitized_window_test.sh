#!/usr/bin/env bash
# The program itself, as built (the sanitizer build registers this test), with its window on a
# private Xvfb server and a private D-Bus session: once its front-end has shown the window it runs
# for a few seconds, is asked to end as a session logout asks (SIGTERM), and must end with status
# 0 and without any report of AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer.
# The seconds count from the shown window, not from the launch: a loaded machine may take longer
# to start than the seconds given, and the ending signal's handling is what is being checked.
# usage: sanitized_window_test.sh PROGRAM [SECONDS]
set -euo pipefail
program=$1
seconds=${2:-8}

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  # WebKit's own processes end a moment after the program and may still write their shader
  # cache into the folder meanwhile.
  for _ in $(seq 50); do
    rm -rf "$work" 2>/dev/null && return
    sleep 0.1
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work"/{home,data,cache,config,state,runtime}
chmod 700 "$work/runtime"

# Xvfb writes the display it picked to the descriptor given; a server that does not start fails.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s $work/display ]] && break
  sleep 0.1
done
if [[ ! -s $work/display ]]; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
display=:$(tr -d '[:space:]' <"$work/display")

status=0
env -i PATH="$PATH" HOME="$work/home" DISPLAY="$display" \
  XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
  XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime" \
  ASAN_OPTIONS="${ASAN_OPTIONS-}" LSAN_OPTIONS="${LSAN_OPTIONS-}" UBSAN_OPTIONS="${UBSAN_OPTIONS-}" \
  dbus-run-session -- bash -c '"$1" & echo $! >"$2"; wait $!' run "$program" "$work/pid" \
  >"$work/out" 2>"$work/err" &
session=$!

# The front-end's first screen, within a bound that only a hung start reaches.
shown=0
for _ in $(seq 900); do
  kill -0 "$session" 2>/dev/null || break
  if grep -q "前端首屏已就绪" "$work/out" 2>/dev/null; then
    shown=1
    break
  fi
  sleep 0.1
done

# Still running the given time after that: ask it to end.
for _ in $(seq $((shown * seconds * 10))); do
  kill -0 "$session" 2>/dev/null || break
  sleep 0.1
done
ran_out=0
if kill -0 "$session" 2>/dev/null; then
  ran_out=1
  kill -TERM "$(cat "$work/pid")" 2>/dev/null || true
fi
wait "$session" || status=$?

reports=$(grep -E "runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer" \
  "$work/err" "$work/out" || true)
if [[ $shown -ne 1 || $ran_out -ne 1 || $status -ne 0 || -n $reports ]]; then
  [[ $shown -eq 1 ]] || echo "the front-end did not show the window" >&2
  echo "the program ended with status $status ($([[ $ran_out -eq 1 ]] && echo "asked to end" || echo "by itself"))" >&2
  echo "--- standard error" >&2
  cat "$work/err" >&2
  exit 1
fi
echo "the program ran ${seconds} s with its window and ended cleanly"

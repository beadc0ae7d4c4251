#!/usr/bin/env python3
"""The first screen beside a bare WebKit window, under a private Xvfb server.

Each run starts a program and times it from just before its start to its first-render line:
the program's "前端首屏已就绪，主窗口已显示" (the time written in that log line) and the bare
window's "first-render <unix seconds>" (tests/benchmarks/bare_window.cpp, which serves the same
entry page, script and font through a custom scheme). The two alternate, the first of each round
swapping, N rounds for a fresh home (a new, empty home per run) and N for a warm one (one home
per side, used once before the rounds). Some seconds after the first render, the proportional
set size of the process and everything it started is read as its idle memory. Prints each
median, the ratio of the program's median over the bare window's, and the load average. After
each run, whatever still runs with the run's home (the accessibility bus and its D-Bus daemon,
which leave the run's process group) is ended.

    tools/first_screen.py [--build DIR] [--rounds N] [--idle SECONDS] [--modes fresh,warm]
"""

import argparse
import datetime
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM_LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z .*前端首屏已就绪，主窗口已显示")
BARE_LINE = re.compile(r"^first-render (\d+\.\d+)$")
RUN_DEADLINE = 60.0


def start_xvfb():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            sys.exit("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return server, ":" + number.decode().strip()


def home_environment(display, home):
    env = dict(os.environ)
    env.update({
        "DISPLAY": display,
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_STATE_HOME": os.path.join(home, "state"),
    })
    return env


def event_seconds(side, line):
    if side == "program":
        found = PROGRAM_LINE.match(line)
        if found:
            return datetime.datetime.fromisoformat(found.group(1)).replace(tzinfo=datetime.timezone.utc).timestamp()
    else:
        found = BARE_LINE.match(line)
        if found:
            return float(found.group(1))
    return None


def tree_of(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, pending = [], [pid]
    while pending:
        current = pending.pop()
        found.append(current)
        pending.extend(children.get(current, []))
    return found


def pss_kib(pid):
    total = 0
    for member in tree_of(pid):
        try:
            with open(f"/proc/{member}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def end_leftovers(home):
    """Ends what a run left behind: the accessibility bus and its D-Bus daemon start in sessions
    of their own, out of the run's process group. They are known by the run's private home."""
    wanted = b"HOME=" + home.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if wanted in environ.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    for pid in found:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def run_once(side, command, env, idle):
    started = time.time()
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    seconds = None
    pending = b""
    try:
        while seconds is None and time.time() - started < RUN_DEADLINE:
            ready, _, _ = select.select([process.stdout], [], [], 1.0)
            if not ready:
                continue
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                at = event_seconds(side, line.decode(errors="replace"))
                if at is not None:
                    seconds = at - started
                    break
        memory = None
        if seconds is not None and idle > 0:
            # Keep the pipe drained while idling, or a chatty program blocks on its log.
            until = time.time() + idle
            while time.time() < until:
                ready, _, _ = select.select([process.stdout], [], [], max(0.0, until - time.time()))
                if ready and not os.read(process.stdout.fileno(), 65536):
                    break
            memory = pss_kib(process.pid)
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.communicate()
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        end_leftovers(env["HOME"])
    if seconds is None:
        sys.exit(f"{side}: no first-render line within {RUN_DEADLINE:.0f} s (exit {process.returncode})")
    return seconds, memory


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--idle", type=float, default=5.0, help="seconds after the first render before memory is read")
    parser.add_argument("--modes", default="fresh,warm")
    options = parser.parse_args()
    commands = {
        "program": [os.path.join(options.build, "src/app/tarvex")],
        "bare": [os.path.join(options.build, "tests/benchmarks/bare_window")],
    }
    for command in commands.values():
        if not os.access(command[0], os.X_OK):
            sys.exit(f"{command[0]} is missing: build the targets tarvex and bare_window")

    server, display = start_xvfb()
    scratch = tempfile.mkdtemp(prefix="tarvex-first-screen-")
    load_before = os.getloadavg()
    results = {}
    try:
        for mode in options.modes.split(","):
            homes = {}
            if mode == "warm":
                for side, command in commands.items():
                    homes[side] = tempfile.mkdtemp(dir=scratch)
                    # Long enough for the program's background start-up work (the Node runtime's
                    # first unpacking) to finish, so that the rounds find it done.
                    run_once(side, command, home_environment(display, homes[side]), 15)
            for round_number in range(options.rounds):
                order = ["program", "bare"] if round_number % 2 == 0 else ["bare", "program"]
                for side in order:
                    home = homes.get(side) or tempfile.mkdtemp(dir=scratch)
                    seconds, memory = run_once(side, commands[side], home_environment(display, home), options.idle)
                    results.setdefault((mode, side), []).append((seconds, memory))
                    if mode == "fresh":
                        shutil.rmtree(home, ignore_errors=True)
                    print(f"{mode} {side:7} {seconds * 1000:7.0f} ms  {(memory or 0) / 1024:6.0f} MiB", file=sys.stderr)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    load_after = os.getloadavg()

    print(f"load average: {load_before[0]:.2f} before, {load_after[0]:.2f} after ({os.cpu_count()} CPUs)")
    print(f"{'home':6} {'program ms':>11} {'bare ms':>9} {'ratio':>6} {'program MiB':>12} {'bare MiB':>9} {'ratio':>6}")
    for mode in options.modes.split(","):
        program = results[(mode, "program")]
        bare = results[(mode, "bare")]
        times = [statistics.median(s for s, _ in side) * 1000 for side in (program, bare)]
        line = f"{mode:6} {times[0]:11.0f} {times[1]:9.0f} {times[0] / times[1]:6.2f}"
        if options.idle > 0:
            memory = [statistics.median(m for _, m in side) / 1024 for side in (program, bare)]
            line += f" {memory[0]:12.0f} {memory[1]:9.0f} {memory[0] / memory[1]:6.2f}"
        print(line)


if __name__ == "__main__":
    main()

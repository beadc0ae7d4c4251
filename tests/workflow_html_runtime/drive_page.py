#!/usr/bin/env python3
"""Opens an exported workflow page in the headless browser over --remote-debugging-pipe and
prints, as one JSON object, what the page shows: the runtime status, then (with --click) the
first step's result, whether an <img> exists or a planted script ran, and whether a fetch to an
address other than the runtime's left the page.

Usage: drive_page.py BROWSER PAGE_URL [--click] [--no-sandbox]
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


class Pipe:
    def __init__(self, browser, extra):
        # The browser reads commands from its fd 3 and answers on its fd 4. The child's ends are
        # duplicated first, so that placing one cannot close the other; 3 and 4 are kept open
        # through the descriptor clean-up that follows.
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def wire():
            reads, writes = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(reads, 3)
            os.dup2(writes, 4)

        self.profile = tempfile.mkdtemp(prefix="tarvex-page-profile-")
        self.process = subprocess.Popen(
            [browser, "--headless", "--disable-gpu", "--no-first-run", "--remote-debugging-pipe",
             "--user-data-dir=" + self.profile] + extra,
            pass_fds=(3, 4, to_browser_r, from_browser_w), preexec_fn=wire, start_new_session=True,
            stdout=subprocess.DEVNULL,
            stderr=None if os.environ.get("DRIVE_PAGE_DEBUG") else subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in self.buffer:
                chunk = os.read(self.from_browser, 65536)
                if not chunk:
                    raise RuntimeError("browser closed its pipe")
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\0", 1)
            answer = json.loads(line)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(json.dumps(answer["error"]))
                return answer["result"]

    def close(self):
        # The browser ends its children as it closes; what it leaves goes with its process group,
        # and the profile goes once nothing of the browser is left to write there.
        try:
            self.call("Browser.close")
        except (OSError, RuntimeError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        group = self.process.pid
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                os.killpg(group, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        shutil.rmtree(self.profile, ignore_errors=True)


def evaluate(pipe, session, expression):
    result = pipe.call("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True},
                       session)
    return result["result"].get("value")


def wait_for(pipe, session, expression, pending, limit=15):
    deadline = time.time() + limit
    value = evaluate(pipe, session, expression)
    while value in pending and time.time() < deadline:
        time.sleep(0.1)
        value = evaluate(pipe, session, expression)
    return value


def main():
    browser, url = sys.argv[1], sys.argv[2]
    extra = ["--no-sandbox"] if "--no-sandbox" in sys.argv else []
    pipe = Pipe(browser, extra)
    try:
        target = pipe.call("Target.createTarget", {"url": url})["targetId"]
        session = pipe.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        found = {"status": wait_for(pipe, session, "document.getElementById('runtime-status')?.textContent ?? null",
                                    (None, "正在连接本机 Tarvex Runtime..."))}
        if "--click" in sys.argv:
            evaluate(pipe, session, "document.querySelector('#steps button').click()")
            found["result"] = wait_for(pipe, session, "document.querySelector('#steps pre').textContent",
                                       ("", "正在执行..."))
        found["title"] = evaluate(pipe, session, "document.querySelector('#steps h2')?.textContent ?? null")
        found["images"] = evaluate(pipe, session, "document.images.length")
        found["planted_script_ran"] = evaluate(pipe, session, "window.__planted === 1")
        # A fetch to another loopback address: the page's policy must keep it from leaving.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(1.5)
        port = listener.getsockname()[1]
        found["other_fetch"] = evaluate(
            pipe, session,
            "Promise.race([fetch('http://127.0.0.1:%d/x').then(() => 'answered', () => 'refused'),"
            " new Promise(done => setTimeout(() => done('sent'), 1000))])" % port)
        try:
            listener.accept()[0].close()
            found["other_reached"] = True
        except socket.timeout:
            found["other_reached"] = False
        print(json.dumps(found, ensure_ascii=False))
    finally:
        pipe.close()


if __name__ == "__main__":
    main()

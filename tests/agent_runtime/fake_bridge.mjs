// A stand-in for migrate-session.mjs that answers by the content of the request's first message:
// a well-formed answer for ordinary text, and for the names below one way of breaking the
// bridge's contract. Every request is appended to "bridge-requests.log" beside the session folder.
import { appendFileSync } from "node:fs";
import { dirname, join } from "node:path";

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const request = JSON.parse(Buffer.concat(chunks).toString("utf8"));
appendFileSync(join(dirname(request.sessionDir), "bridge-requests.log"), `${JSON.stringify(request)}\n`);

const count = request.messages.length;
const entryIds = request.messages.map((_, i) => `e${i}-${request.messages[0].content.length}-${Date.now() % 100000}`);
const good = {
  ok: true,
  status: "created",
  sessionId: `rs-${Date.now()}-${Math.random().toString(16).slice(2)}`,
  path: join(request.sessionDir, `s-${Math.random().toString(16).slice(2)}.jsonl`),
  entryIds,
  messageCount: count,
};
const out = (text, code = 0) => process.stdout.write(text, () => process.exit(code));
const line = (value, code = 0) => out(`${JSON.stringify(value)}\n`, code);

switch (request.messages[0].content) {
  case "two lines":
    out(`${JSON.stringify(good)}\n${JSON.stringify(good)}\n`);
    break;
  case "crlf":
    out(`${JSON.stringify(good)}\r\n`);
    break;
  case "no newline":
    out(JSON.stringify(good));
    break;
  case "huge": {
    // 4 MiB and one byte: a valid line padded with spaces.
    const text = JSON.stringify(good);
    out(`${text}${" ".repeat(4 * 1024 * 1024 - text.length)}\n`);
    break;
  }
  case "exactly 4 MiB": {
    const text = JSON.stringify(good);
    out(`${text}${" ".repeat(4 * 1024 * 1024 - text.length - 1)}\n`);
    break;
  }
  case "noisy stderr":
    process.stderr.write("x".repeat(65537), () => line(good));
    break;
  case "ok with exit 1":
    line(good, 1);
    break;
  case "failed with exit 0":
    line({ ok: false, error: { code: "x" } }, 0);
    break;
  case "count mismatch":
    line({ ...good, entryIds: entryIds.slice(1) });
    break;
  case "no count":
    line({ ...good, messageCount: undefined });
    break;
  case "status failed":
    line({ ...good, status: "failed" });
    break;
  case "no status":
    line({ ...good, status: undefined });
    break;
  case "relative path":
    line({ ...good, path: "sessions/s.jsonl" });
    break;
  case "no session id":
    line({ ...good, sessionId: "" });
    break;
  case "bad code":
    line({ ok: false, status: "failed", error: { code: "bad code!" } }, 1);
    break;
  case "error without code":
    line({ ok: false, error: {} }, 1);
    break;
  case "failed without error":
    line({ ok: false }, 1);
    break;
  case "extra members":
    line({ ...good, status: "existing", note: "ignored" });
    break;
  case "repeated entry":
    line({ ...good, entryIds: entryIds.map(() => "same") });
    break;
  case "wait for go": {
    // Answers once the test has created "go" beside the session folder.
    const { existsSync } = await import("node:fs");
    const go = join(dirname(request.sessionDir), "go");
    const timer = setInterval(() => {
      if (existsSync(go)) {
        clearInterval(timer);
        line(good);
      }
    }, 20);
    break;
  }
  case "hang": {
    // A grandchild too, in a session of its own, which the time-out must end with the bridge.
    const { spawn } = await import("node:child_process");
    const sleeper = spawn("/bin/sleep", ["600"], { stdio: "ignore", detached: true });
    appendFileSync(join(dirname(request.sessionDir), "bridge-pids.log"), `${process.pid} ${sleeper.pid}\n`);
    setInterval(() => {}, 1000);
    break;
  }
  default:
    line(good);
}

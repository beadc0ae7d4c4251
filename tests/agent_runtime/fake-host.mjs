// A stand-in for the runtime host in the supervisor's tests. It behaves as `fake-host.json` in
// its working directory says (the child's environment carries nothing of the test's own):
//
// {
//   "stderr": ["line", ...],                 written to standard error at start
//   "frames": ["raw line", ...],             written to standard output at start
//   "exitAfterMs": 100,                      exits by itself after this long
//   "grandchild": true,                      starts a grandchild in a session of its own and
//                                            writes its pid to grandchild.pid
//   "stopReadingStdin": true | "afterReady", never reads a command (or none after get_state)
//   "commands": { "<type>": {                how to answer a command type (default: answer)
//       "mode": "answer" | "ignore" | "reject",
//       "delayMs": 0,
//       "reply": { ... },                    members merged into the reply
//       "omitData": true,                    the reply has no "data" member
//       "exitOnReceive": true,               exits at once, answering nothing
//       "data": { ... } | null,              the reply's data (get_state: the session state)
//       "after": ["raw line", ...],          written after the reply
//       "afterDelayMs": 0,
//       "exit": true,                        exits after the reply and the lines after it
//       "chunks": ["raw text", ...],         written in place of the reply, each in one write,
//       "chunkDelayMs": 0                    this long apart; "$ID" stands for the command's id
//   } }
// }
// A command without an entry is answered with success and its own members as data; its
// "delayMs" member delays the answer, its "burst" member first writes that many replies to
// other ids. get_state's data always carries "envNames", the names of the environment.

import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";

const script = JSON.parse(readFileSync("fake-host.json", "utf8"));
const write = (line) => process.stdout.write(`${line}\n`);
const frame = (value) => write(JSON.stringify(value));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

for (const line of script.stderr ?? []) {
  process.stderr.write(`${line}\n`);
}
for (const line of script.frames ?? []) {
  write(line);
}
if (script.grandchild) {
  const child = spawn(process.execPath, ["-e", "setInterval(() => {}, 1000)"], { detached: true, stdio: "ignore" });
  writeFileSync("grandchild.pid", String(child.pid));
}
if (script.exitAfterMs !== undefined) {
  setTimeout(() => process.exit(0), script.exitAfterMs);
}

function stateData() {
  return {
    sessionId: "fake-session",
    sessionFile: `${process.env.TARVEX_AGENT_DATA_DIR}/sessions/fake-session.jsonl`,
    isStreaming: false,
    envNames: Object.keys(process.env).sort(),
  };
}

async function answer(command) {
  const plan = script.commands?.[command.type] ?? {};
  const mode = plan.mode ?? "answer";
  if (plan.exitOnReceive) {
    process.exit(0);
  }
  if (mode === "ignore") {
    return;
  }
  await sleep(plan.delayMs ?? command.delayMs ?? 0);
  if (plan.chunks) {
    for (const [i, chunk] of plan.chunks.entries()) {
      if (i > 0) await sleep(plan.chunkDelayMs ?? 0);
      await new Promise((resolve) => process.stdout.write(chunk.replaceAll("$ID", command.id), resolve));
    }
    return;
  }
  // One write: the burst reaches the reader in one piece.
  let burst = "";
  for (let i = 0; i < (command.burst ?? 0); i += 1) {
    burst += `${JSON.stringify({ type: "response", id: `other-${i}`, command: "other", success: true })}\n`;
  }
  let reply;
  if (mode === "reject") {
    reply = { type: "response", id: command.id, command: command.type, success: false, error: "rejected by script" };
  } else {
    let data = command.type === "get_state" ? stateData() : command;
    if ("data" in plan) {
      data = plan.data === null ? null : { ...stateData(), ...plan.data };
    }
    reply = { type: "response", id: command.id, command: command.type, success: true, data };
  }
  reply = { ...reply, ...(plan.reply ?? {}) };
  if (plan.omitData) {
    delete reply.data;
  }
  process.stdout.write(`${burst}${JSON.stringify(reply)}\n`);
  if (command.type === "get_state" && script.stopReadingStdin === "afterReady") {
    stopReading();
  }
  if (plan.after) {
    await sleep(plan.afterDelayMs ?? 0);
    for (const line of plan.after) {
      write(line);
    }
  }
  if (plan.exit) {
    process.stdout.write("", () => process.exit(0));
  }
}

function stopReading() {
  process.stdin.removeAllListeners("data");
  process.stdin.pause();
  setInterval(() => {}, 1000);
}

if (script.stopReadingStdin !== true) {
  let pending = "";
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", (chunk) => {
    pending += chunk;
    let end;
    while ((end = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      void answer(JSON.parse(line));
    }
  });
  process.stdin.on("end", () => process.exit(0));
} else {
  stopReading();
}

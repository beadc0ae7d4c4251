// The migration bridge: turns one legacy chat session of the desktop program into a session file
// of the coding-agent runtime, written with the package's own session API so that the runtime
// host resumes it like any session of its own.
//
// Standard input: one JSON request line {"schemaVersion": 1, "cwd", "sessionDir", "messages":
// [{"role": "user" | "assistant", "content", "timestampMs"}]}. Standard output: exactly one JSON
// result line {"ok", "status", "sessionId", "path", "entryIds", "messageCount", "error"}; the exit
// code is 0 exactly when "ok" is true. Standard error carries diagnostics only.
//
// The session id follows from the request, so a request sent again (the desktop program did not
// get to record the first answer) finds the file already written and answers "existing".

import { guardStdout } from "./host-output.mjs";

guardStdout();

import { createHash } from "node:crypto";
import { readdirSync, writeFileSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { isAbsolute, join, resolve } from "node:path";
import { preparePackageEnvironment } from "./package-environment.mjs";

const PACKAGE_NAME = "@earendil-works/pi-coding-agent";
const rawStdoutWrite = process.stdout.constructor.prototype.write;

class BridgeError extends Error {
  constructor(code, message) {
    super(message ?? code);
    this.code = code;
  }
}

function answer(result, exitCode) {
  rawStdoutWrite.call(process.stdout, `${JSON.stringify(result)}\n`, () => process.exit(exitCode));
}

async function readRequest() {
  const chunks = [];
  for await (const chunk of process.stdin) {
    chunks.push(chunk);
  }
  const text = Buffer.concat(chunks).toString("utf8");
  const line = text.endsWith("\n") ? text.slice(0, -1) : text;
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    throw new BridgeError("invalid_request", "request is not one JSON line");
  }
  const valid =
    request !== null &&
    typeof request === "object" &&
    request.schemaVersion === 1 &&
    typeof request.cwd === "string" &&
    isAbsolute(request.cwd) &&
    typeof request.sessionDir === "string" &&
    isAbsolute(request.sessionDir) &&
    Array.isArray(request.messages) &&
    request.messages.length > 0 &&
    request.messages.every(
      (m) =>
        m !== null &&
        typeof m === "object" &&
        (m.role === "user" || m.role === "assistant") &&
        typeof m.content === "string" &&
        Number.isSafeInteger(m.timestampMs) &&
        m.timestampMs >= 0,
    );
  if (!valid) {
    throw new BridgeError("invalid_request", "request does not have the expected shape");
  }
  return request;
}

function sessionIdFor(request) {
  const digest = createHash("sha256")
    .update(JSON.stringify([request.cwd, request.messages.map((m) => [m.role, m.content, m.timestampMs])]))
    .digest("hex");
  return `migrated-${digest.slice(0, 32)}`;
}

const ZERO_USAGE = {
  input: 0,
  output: 0,
  cacheRead: 0,
  cacheWrite: 0,
  totalTokens: 0,
  cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0, total: 0 },
};

// A legacy answer has no record of the call that made it: it is kept as a finished assistant
// message of the managed provider with no usage.
function runtimeMessage(message) {
  const content = [{ type: "text", text: message.content }];
  if (message.role === "user") {
    return { role: "user", content, timestamp: message.timestampMs };
  }
  return {
    role: "assistant",
    content,
    api: "openai-completions",
    provider: "tarvex",
    model: "legacy",
    usage: ZERO_USAGE,
    stopReason: "stop",
    timestamp: message.timestampMs,
  };
}

function messageEntryIds(manager) {
  return manager
    .getBranch()
    .filter((entry) => entry.type === "message")
    .map((entry) => entry.id);
}

function findExisting(sessionDir, sessionId) {
  const suffix = `_${sessionId}.jsonl`;
  const name = readdirSync(sessionDir).find((file) => file.endsWith(suffix));
  return name === undefined ? undefined : join(sessionDir, name);
}

async function migrate(request) {
  const sessionDir = resolve(request.sessionDir);
  // The session folder is "sessions/migrated" under the agent runtime's data folder.
  await preparePackageEnvironment({ dataDir: resolve(sessionDir, "..", "..") });
  await mkdir(sessionDir, { recursive: true, mode: 0o700 });
  const agent = await import(PACKAGE_NAME);
  const sessionId = sessionIdFor(request);

  const existing = findExisting(sessionDir, sessionId);
  if (existing !== undefined) {
    const manager = agent.SessionManager.open(existing, sessionDir);
    const entryIds = messageEntryIds(manager);
    if (entryIds.length !== request.messages.length) {
      throw new BridgeError("existing_session_mismatch", "an earlier session file holds other messages");
    }
    return { status: "existing", sessionId: manager.getSessionId(), path: existing, entryIds };
  }

  const manager = agent.SessionManager.create(request.cwd, sessionDir, { id: sessionId });
  for (const message of request.messages) {
    manager.appendMessage(runtimeMessage(message));
  }
  const path = manager.getSessionFile();
  // The package writes its file once an answer arrives; a session of questions only is written
  // here, header first, as the package would.
  if (!request.messages.some((m) => m.role === "assistant")) {
    const lines = [manager.getHeader(), ...manager.getEntries()].map((entry) => `${JSON.stringify(entry)}\n`);
    writeFileSync(path, lines.join(""), { flag: "wx", mode: 0o600 });
  }
  return { status: "created", sessionId: manager.getSessionId(), path, entryIds: messageEntryIds(manager) };
}

async function main() {
  try {
    const request = await readRequest();
    const migrated = await migrate(request);
    answer({ ok: true, ...migrated, messageCount: migrated.entryIds.length, error: null }, 0);
  } catch (error) {
    process.stderr.write(`migration bridge failed: ${error?.message ?? error}\n`);
    const code = error instanceof BridgeError ? error.code : "session_migration_failed";
    answer({ ok: false, status: "failed", sessionId: null, path: null, entryIds: [], messageCount: 0, error: { code } }, 1);
  }
}

main();

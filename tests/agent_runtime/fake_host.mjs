// A stand-in for the runtime host: it answers get_state, set_model and the session commands
// (get_entries, get_tree, fork, clone, new_session, set_session_name, compact, set_auto_retry,
// set_thinking_level, get_available_models, steer, follow_up, abort_retry) as the coding agent's
// RPC mode does, records every launch and command in the data folder, and takes its behaviour
// from "fake-host.json" there, read again for every command:
//   reply: {TYPE: {...}}   the answer to TYPE is these members over {type, id, command}
//   silent: [TYPE, ...]    these commands are never answered
//   delay: {TYPE: ms}      the answer to TYPE waits this long
//   heldUntil: {TYPE: NAME} the answer to TYPE waits until a file NAME lies in the data folder
//   sessionName            what get_state reports until set_session_name names the session
//   catalog: true          once launched, before its first command, the host asks the control
//                          channel for "tool.catalog" and records the reply
//   spareLoadMs            started as a spare, it reads its handover only after this long
import { appendFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { join } from "node:path";
import { hostInput } from "./fake_host_input.mjs";

const input = await hostInput();

const env = process.env;
const dataDir = env.TARVEX_AGENT_DATA_DIR;
const behaviour = () => {
  const file = join(dataDir, "fake-host.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
};
const record = (entry) => appendFileSync(join(dataDir, "fake-host.log"), `${JSON.stringify(entry)}\n`);

const names = Object.keys(env).filter((name) => name.startsWith("TARVEX_")).sort();
// The control channel's settings and the resource path lists, read once from the descriptors the
// program handed, as the host does.
const handed = (name) => (env[name] ? JSON.parse(readFileSync(Number(env[name]), "utf8")) : null);
const control = input.control ?? handed("TARVEX_AGENT_CONTROL_FD");
const resourcePaths = input.resourcePaths ?? handed("TARVEX_AGENT_RESOURCE_PATHS_FD");
record({ kind: "launch", pid: process.pid, cwd: process.cwd(), env: Object.fromEntries(names.map((n) => [n, env[n]])), control, resourcePaths });

// One request on a connection of its own; the first reply line, or what went wrong.
const askControl = (method) => new Promise((resolve) => {
  const socket = createConnection(control.endpoint.slice("unix://".length));
  let text = "";
  socket.setEncoding("utf8");
  socket.on("connect", () => socket.write(`${JSON.stringify({ id: method, protocolVersion: 1, capabilityToken: control.token, method })}\n`));
  socket.on("data", (chunk) => {
    text += chunk;
    const end = text.indexOf("\n");
    if (end < 0) return;
    socket.destroy();
    resolve(JSON.parse(text.slice(0, end)));
  });
  socket.on("error", (error) => resolve({ failed: String(error) }));
  socket.on("close", () => resolve({ closed: true, text }));
});
if (control && behaviour().catalog) record({ kind: "catalog", pid: process.pid, reply: await askControl("tool.catalog") });

mkdirSync(join(dataDir, "sessions"), { recursive: true });
const sessionFile = env.TARVEX_AGENT_SESSION_PATH || join(dataDir, "sessions", `s-${process.pid}.jsonl`);
writeFileSync(sessionFile, "", { flag: "a" });
let sessions = 0;
let sessionId = `rs-${process.pid}`;
let sessionName;
let thinkingLevel = "medium";
// Fork, clone and new_session move the runtime onto a session of its own.
const moveSession = () => {
  sessions += 1;
  sessionId = `rs-${process.pid}-${sessions}`;
};
const entries = [
  { type: "message", id: "e1", parentId: null, timestamp: "t1", message: { role: "user", content: "hi" } },
  { type: "message", id: "e2", parentId: "e1", timestamp: "t2", message: { role: "assistant", content: [{ type: "text", text: "Hello" }] } },
];
const tree = [{ entry: entries[0], children: [{ entry: entries[1], children: [], label: "done" }] }];

const write = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
let reply = write;
input.onLine((line) => {
  const command = JSON.parse(line);
  const now = behaviour();
  const delay = now.delay?.[command.type];
  const held = now.heldUntil?.[command.type];
  const released = (value) => (existsSync(join(dataDir, held)) ? write(value) : setTimeout(() => released(value), 20));
  reply = held ? released : delay ? (value) => setTimeout(() => write(value), delay) : write;
  record({ kind: "command", pid: process.pid, command });
  const base = { type: "response", id: command.id, command: command.type };
  if ((now.silent ?? []).includes(command.type)) return;
  const override = now.reply?.[command.type];
  if (override) {
    reply({ ...base, ...override });
    return;
  }
  switch (command.type) {
    case "get_state":
      reply({ ...base, success: true, data: { sessionId, sessionFile: `${sessionFile}${sessions ? `.${sessions}` : ""}`,
                                                isStreaming: Boolean(now.streaming),
                                                sessionName: sessionName ?? now.sessionName, thinkingLevel } });
      break;
    case "set_model":
      reply(now.rejectSetModel ? { ...base, success: false, error: "unknown model" } : { ...base, success: true });
      break;
    case "get_entries":
      reply({ ...base, success: true, data: { leafId: "e2", entries } });
      break;
    case "get_tree":
      reply({ ...base, success: true, data: { leafId: "e2", tree } });
      break;
    case "fork":
    case "clone":
    case "new_session":
      moveSession();
      reply({ ...base, success: true, data: { cancelled: false } });
      break;
    case "set_session_name":
      sessionName = command.name;
      reply({ ...base, success: true });
      break;
    case "set_thinking_level":
      thinkingLevel = command.level;
      reply({ ...base, success: true });
      break;
    case "get_available_models":
      reply({ ...base, success: true, data: { models: [{ provider: "openai_compatible", id: "m2" }, { provider: "other", id: "x" },
                                                         { provider: "openai_compatible", id: "m1" }, { provider: "openai_compatible", id: "m1" }] } });
      break;
    case "compact":
    case "set_auto_retry":
    case "steer":
    case "follow_up":
    case "abort_retry":
      reply({ ...base, success: true });
      break;
    default:
      reply({ ...base, success: false, error: "unsupported" });
  }
});

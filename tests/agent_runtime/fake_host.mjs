// A stand-in for the runtime host: it answers get_state, set_model and get_entries as the
// coding agent's RPC mode does, records every launch and command in the data folder, and takes
// its behaviour from "fake-host.json" there, read again for every command.
import { appendFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

const env = process.env;
const dataDir = env.TARVEX_AGENT_DATA_DIR;
const behaviour = () => {
  const file = join(dataDir, "fake-host.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
};
const record = (entry) => appendFileSync(join(dataDir, "fake-host.log"), `${JSON.stringify(entry)}\n`);

const names = Object.keys(env).filter((name) => name.startsWith("TARVEX_")).sort();
// The control channel's settings, read once from the descriptor the program handed, as the host does.
const control = env.TARVEX_AGENT_CONTROL_FD ? JSON.parse(readFileSync(Number(env.TARVEX_AGENT_CONTROL_FD), "utf8")) : null;
record({ kind: "launch", pid: process.pid, cwd: process.cwd(), env: Object.fromEntries(names.map((n) => [n, env[n]])), control });

mkdirSync(join(dataDir, "sessions"), { recursive: true });
const sessionFile = env.TARVEX_AGENT_SESSION_PATH || join(dataDir, "sessions", `s-${process.pid}.jsonl`);
writeFileSync(sessionFile, "", { flag: "a" });
const sessionId = `rs-${process.pid}`;

const reply = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
createInterface({ input: process.stdin }).on("line", (line) => {
  const command = JSON.parse(line);
  const now = behaviour();
  record({ kind: "command", pid: process.pid, command });
  const base = { type: "response", id: command.id, command: command.type };
  switch (command.type) {
    case "get_state":
      reply({ ...base, success: true, data: { sessionId, sessionFile, isStreaming: Boolean(now.streaming),
                                                sessionName: now.sessionName, thinkingLevel: "medium" } });
      break;
    case "set_model":
      reply(now.rejectSetModel ? { ...base, success: false, error: "unknown model" } : { ...base, success: true });
      break;
    case "get_entries":
      reply({ ...base, success: true, data: { leafId: "leaf-1", entries: [] } });
      break;
    default:
      reply({ ...base, success: false, error: "unsupported" });
  }
});

// The long-reply benchmark's reference for the real host: starts the real runtime host (argv[2])
// as the program does (its TARVEX_* variables, the control settings on descriptor 3), with one
// OpenAI-compatible provider at argv[3] serving model "m1", chooses the model, prompts it and reads
// its standard output as bytes, nothing decoded, until the frame that settles the run. The host's
// own time, from the prompt to that frame, goes to standard output as "host_ms <n>". argv[4] is an
// empty folder for the host's working directory and data.
import { spawn } from "node:child_process";
import { mkdirSync, openSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [host, baseUrl, folder] = process.argv.slice(2);
mkdirSync(join(folder, "cwd"), { recursive: true });
mkdirSync(join(folder, "data"), { recursive: true });
writeFileSync(join(folder, "control.json"), JSON.stringify({ endpoint: `unix://${join(folder, "control.sock")}`,
                                                             token: "c".repeat(64) }));
const env = {
  PATH: process.env.PATH,
  HOME: folder,
  TARVEX_AGENT_CWD: join(folder, "cwd"),
  TARVEX_AGENT_DATA_DIR: join(folder, "data"),
  TARVEX_AGENT_CONTROL_FD: "3",
  TARVEX_PROVIDER_CONFIGS: JSON.stringify({
    local: { baseUrl, apiKey: "sk-local", models: [{ id: "m1", name: "m1", reasoning: false, input: ["text"],
                                                     contextWindow: 32000, maxTokens: 1000 }] },
  }),
};
const child = spawn(process.execPath, [host], {
  cwd: join(folder, "cwd"),
  env,
  stdio: ["pipe", "pipe", "ignore", openSync(join(folder, "control.json"), "r")],
});
const send = (command) => child.stdin.write(`${JSON.stringify(command)}\n`);

const settled = Buffer.from('{"type":"agent_settled"}');
let started;
let tail = Buffer.alloc(0);
let replies = 0;
child.stdout.on("data", (chunk) => {
  // Only the two replies before the prompt are looked for line by line; the reply's frames are
  // passed over as bytes.
  const seen = Buffer.concat([tail, chunk]);
  tail = seen.subarray(Math.max(0, seen.length - settled.length));
  if (started === undefined) {
    const text = seen.toString("utf8");
    if (replies === 0 && text.includes('"command":"get_state"')) {
      replies = 1;
      send({ id: "model", type: "set_model", provider: "local", modelId: "m1" });
    } else if (replies === 1 && text.includes('"command":"set_model"')) {
      replies = 2;
      started = process.hrtime.bigint();
      send({ id: "go", type: "prompt", message: "reply" });
    }
    return;
  }
  if (seen.includes(settled)) {
    process.stdout.write(`host_ms ${Number(process.hrtime.bigint() - started) / 1e6}\n`);
    child.kill("SIGKILL");
    process.exit(0);
  }
});
send({ id: "ready", type: "get_state" });

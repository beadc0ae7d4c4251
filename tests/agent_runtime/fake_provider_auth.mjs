// A stand-in for provider-auth.mjs that behaves as the "mode" of behaviour.json in its working
// folder says ("byAction" may give one behaviour per action): one of the ways a helper may break
// its protocol, prompts whose answers it echoes, or the control channel's answers to it. The
// request, the helper's pid and its environment's names are appended to auth.log there.
import { spawn } from "node:child_process";
import { appendFileSync, readFileSync } from "node:fs";
import { createInterface } from "node:readline";

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity })[Symbol.asyncIterator]();
const request = JSON.parse((await lines.next()).value);
const written = JSON.parse(readFileSync("behaviour.json", "utf8"));
const behaviour = written.byAction?.[request.action] ?? written;
appendFileSync(
  "auth.log",
  `${JSON.stringify({ request, pid: process.pid, env: Object.keys(process.env).sort(), map: process.env.TARVEX_PROVIDER_ACCOUNT_MAP })}\n`,
);
const out = (data, code = 0) => process.stdout.write(data, () => process.exit(code));
const frame = (value) => `${JSON.stringify(value)}\n`;
const result = (value) => out(frame({ type: "result", result: value }));

switch (behaviour.mode) {
  case "result":
    result(behaviour.result);
    break;
  case "raw":
    out(behaviour.text);
    break;
  case "huge":
    out(`{"type":"result","result":"${"x".repeat(2 * 1024 * 1024 + 16)}"}\n`);
    break;
  case "exit":
    process.exit(behaviour.code ?? 0);
    break;
  case "prompt": {
    // Prompts and notices first, then the answers in the order they come.
    let text = "";
    for (const prompt of behaviour.prompts) text += frame(prompt);
    process.stdout.write(text);
    const answers = [];
    for (let i = 0; i < (behaviour.answers ?? 1); i += 1) {
      answers.push(JSON.parse((await lines.next()).value));
    }
    result(answers);
    break;
  }
  case "control": {
    const { connectControl } = await import("./control-client.mjs");
    const { readControlSettings } = await import("./host-config.mjs");
    const client = await connectControl(readControlSettings());
    const ask = async (method, params) => {
      try {
        return { result: await client.request(method, params) };
      } catch (error) {
        return { code: error.code ?? String(error) };
      }
    };
    const answers = {};
    for (const [name, [method, params]] of Object.entries(behaviour.calls)) answers[name] = await ask(method, params);
    client.close();
    result(answers);
    break;
  }
  case "hang": {
    const sleeper = spawn("sleep", ["60"], { stdio: "ignore" });
    appendFileSync("pids.log", `${process.pid} ${sleeper.pid}\n`);
    if (behaviour.prompt) process.stdout.write(frame(behaviour.prompt));
    setInterval(() => {}, 1000);
    break;
  }
  default:
    out(frame({ type: "error", message: `unknown mode ${behaviour.mode}` }));
}

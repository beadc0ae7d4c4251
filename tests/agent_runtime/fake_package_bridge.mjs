// A stand-in for package-bridge.mjs that answers by the request's "source": a good answer for
// ordinary text, and for the names below one way of breaking the bridge's contract. The request
// and the bridge's pid are appended to files in the working folder.
import { spawn } from "node:child_process";
import { appendFileSync } from "node:fs";

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const text = Buffer.concat(chunks).toString("utf8");
appendFileSync("requests.log", text);
const envelope = JSON.parse(text);
const good = { ok: true, packages: [], marker: "kept" };
const out = (data, code = 0) => process.stdout.write(data, () => process.exit(code));
const line = (value, code = 0) => out(`${JSON.stringify(value)}\n`, code);

switch (envelope.request.source) {
  case "two lines":
    out(`${JSON.stringify(good)}\n${JSON.stringify(good)}\n`);
    break;
  case "crlf":
    out(`${JSON.stringify(good)}\r\n`);
    break;
  case "empty line":
    out("\n");
    break;
  case "nothing":
    out("");
    break;
  case "array":
    line([good]);
    break;
  case "huge": {
    const body = JSON.stringify(good);
    out(`${body}${" ".repeat(4 * 1024 * 1024 - body.length)}\n`);
    break;
  }
  case "noisy stderr":
    // Pipes are written asynchronously: the answer waits until all of it is out.
    process.stderr.write("x".repeat(65537), () => line(good));
    break;
  case "ok with exit 1":
    line(good, 1);
    break;
  case "ok as text":
    line({ ok: "true" });
    break;
  case "crlf with stderr code":
    process.stderr.write(`${JSON.stringify({ code: "from_stderr" })}\n`, () => out(`${JSON.stringify(good)}\r\n`, 1));
    break;
  case "dirty code":
    line({ ok: false, error: { code: "bad code/with!marks" } }, 1);
    break;
  case "long code":
    line({ ok: false, error: { code: "a".repeat(200) } }, 1);
    break;
  case "punctuation code":
    line({ ok: false, error: { code: "!!! ///" } }, 1);
    break;
  case "stderr code":
    process.stderr.write(`plain text\n${JSON.stringify({ code: 7 })}\n${JSON.stringify({ code: "second_try" })}\r\n`, () =>
      line({ ok: false }, 1),
    );
    break;
  case "control": {
    // What the control channel hands to a package bridge: the settings on descriptor 3.
    const { readFileSync } = await import("node:fs");
    const settings = JSON.parse(readFileSync(Number(process.env.TARVEX_AGENT_CONTROL_FD), "utf8"));
    line({ ok: true, endpoint: settings.endpoint, tokenLength: settings.token.length, env: Object.keys(process.env) });
    break;
  }
  case "reach back": {
    // What a bridge running downloaded code can ask of the program: no credential, no tool.
    const { connectControl } = await import("./control-client.mjs");
    const { readControlSettings } = await import("./host-config.mjs");
    const client = await connectControl(readControlSettings());
    const codeOf = async (method, params) => {
      try {
        return { result: await client.request(method, params) };
      } catch (error) {
        return { code: error.code ?? String(error) };
      }
    };
    const credential = await codeOf("credential.read", { providerId: "openai", accountId: "acc" });
    const tools = await codeOf("tool.list");
    const call = await codeOf("tool.call", {
      name: "file_read", callId: "c1", capabilityId: "x", schemaHash: "y", approvalGranted: true, arguments: {},
    });
    client.close();
    line({ ok: true, credential, tools, call });
    break;
  }
  case "hang": {
    const sleeper = spawn("sleep", ["60"], { stdio: "ignore" });
    appendFileSync("pids.log", `${process.pid} ${sleeper.pid}\n`);
    setInterval(() => {}, 1000);
    break;
  }
  default:
    if (envelope.request.source?.startsWith("https://")) {
      // A download's first step: one request to the source, under the authorities this Node
      // trusts.
      const { get } = await import("node:https");
      get(envelope.request.source, (response) => {
        response.resume();
        response.on("end", () => line(good));
      }).on("error", (error) => line({ ok: false, code: error.code ?? String(error) }, 1));
      break;
    }
    line(good);
}

// Run by the control module test on the managed Node against a real control server: reads the
// channel's settings from the handed descriptor, connects with the host's control module, reads
// and changes a credential, calls a host tool, and answers a project-trust question; prints
// what it saw as one JSON line.
//   node control_client_check.mjs RESOURCE_DIR

import { execFileSync } from "node:child_process";
import { readlinkSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const moduleUrl = pathToFileURL(join(process.argv[2], "control.mjs")).href;
const { startControl, readControlSettings } = await import(moduleUrl);

const handedPipe = readlinkSync(`/proc/self/fd/${process.env.TARVEX_AGENT_CONTROL_FD}`);
const settings = readControlSettings(process.env);
// What a tool's child could find: the token in its environment, or the handed pipe among its
// descriptors.
const childSees = execFileSync(process.execPath, [
  "-e",
  "const fs = require('node:fs'); const links = fs.readdirSync('/proc/self/fd').map((fd) => {" +
    " try { return fs.readlinkSync(`/proc/self/fd/${fd}`); } catch { return null; } });" +
    "process.stdout.write(JSON.stringify([process.env.TARVEX_AGENT_CONTROL_TOKEN ?? null, links.includes(process.argv[1])]))",
  handedPipe,
]).toString();

const control = await startControl({ ...settings, providerAccountMap: { openai: "acc-1" } });
const read = await control.credentials.read("openai");
const modified = await control.credentials.modify("openai", async (current) => ({ ...current, key: "rotated" }));
const listed = await control.credentials.list();
const unrouted = await control.credentials.read("anthropic");

const tool = control.tools.find((item) => item.name === "read_notes");
const called = await tool.execute("call-1", { text: "hi" }, undefined, undefined, { hasUI: false });
let approval;
const guarded = control.tools.find((item) => item.name === "wipe_disk");
try {
  await guarded.execute("call-2", {}, undefined, undefined, { hasUI: true, ui: { confirm: async () => true } });
  approval = "ran";
} catch (error) {
  approval = `refused: ${error.message}`;
}

const handlers = {};
const registered = [];
control.extension({ registerTool: (definition) => registered.push(definition.name), on: (name, handler) => (handlers[name] = handler) });
const trust = await handlers.project_trust({ type: "project_trust", cwd: process.cwd() });

control.client.close();
process.stdout.write(
  `${JSON.stringify({ childSees: JSON.parse(childSees), read, modified, listed, unrouted: unrouted ?? null, tools: registered, called, approval, trust })}\n`,
);

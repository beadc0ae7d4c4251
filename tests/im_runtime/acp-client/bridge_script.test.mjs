// The shipped IM bridge script as the connector meets it: the ACP client of the pinned SDK on its
// standard streams, and a stand-in bridge on 127.0.0.1 that records every request.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";
import { after, test } from "node:test";
import assert from "node:assert/strict";

import { client, methods, ndJsonStream, PROTOCOL_VERSION } from "@agentclientprotocol/sdk";

const script = process.env.TARVEX_ACP_BRIDGE_SCRIPT;
const TOKEN = `im_${"a".repeat(32)}`;

// A bridge whose routes answer from `routes` (route -> async (body, bridge) => [status, envelope]).
async function startBridge(routes) {
  const bridge = { calls: [], waiters: [] };
  bridge.called = (route) => bridge.calls.filter((call) => call.route === route);
  bridge.until = (predicate) =>
    new Promise((resolve) => {
      const check = () => (predicate() ? resolve() : setTimeout(check, 10));
      check();
    });
  const server = createServer((request, response) => {
    let text = "";
    request.on("data", (piece) => (text += piece));
    request.on("end", async () => {
      const route = request.url.replace("/v1/acp/", "");
      const body = JSON.parse(text || "null");
      bridge.calls.push({ route, body, authorization: request.headers.authorization });
      const answer = routes[route] ? await routes[route](body, bridge) : [404, { ok: false, error: { code: "not_found" } }];
      response.writeHead(answer[0], { "content-type": "application/json" });
      response.end(JSON.stringify(answer[1]));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  bridge.url = `http://127.0.0.1:${server.address().port}`;
  bridge.close = () => new Promise((resolve) => server.close(resolve));
  return bridge;
}

const ok = (result) => [200, { ok: true, result }];
const failed = (code) => [400, { ok: false, error: { code, message: code } }];
const agentEvent = (event, executionId = "E1") => ({
  cursor: 0,
  source: "agent",
  payload: { sessionId: "S1", executionId, event },
});

// Every run's data folder goes once the tests have ended, passed or failed.
const dataDirs = [];
after(() => {
  for (const dir of dataDirs) rmSync(dir, { recursive: true, force: true });
});

// Starts the script with the bridge's address and token and a connector's own variables, and
// connects the SDK's client to it; `run` gets the client context and the recorded updates.
async function withScript(bridge, run, { permission = "allow_once" } = {}) {
  const dataDir = mkdtempSync(join(tmpdir(), "tarvex-acp-"));
  dataDirs.push(dataDir);
  const probe = join(dataDir, "env-at-exit.json");
  const probeModule = join(dataDir, "probe.mjs");
  writeFileSync(
    probeModule,
    `import { writeFileSync } from "node:fs";\nprocess.on("exit", () => writeFileSync(${JSON.stringify(probe)}, JSON.stringify(Object.keys(process.env))));\n`,
  );
  const child = spawn(process.execPath, ["--import", probeModule, script], {
    env: {
      PATH: process.env.PATH,
      TARVEX_IM_AGENT_BRIDGE_URL: bridge.url,
      TARVEX_IM_CAPABILITY_TOKEN: TOKEN,
      TARVEX_CC_DATA_DIR: dataDir,
      TARVEX_CC_WEIXIN_TOKEN: "weixin-secret",
      TARVEX_CC_CONNECT_BIN: "/opt/cc-connect",
    },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const updates = [];
  const permissions = [];
  const app = client({ name: "im-connector-test" })
    .onRequest(methods.client.session.requestPermission, async ({ params }) => {
      permissions.push(params);
      return { outcome: { outcome: "selected", optionId: permission } };
    })
    .onNotification(methods.client.session.update, async ({ params }) => {
      updates.push(params.update);
    });
  const stream = ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  try {
    await app.connectWith(stream, (context) => run(context, { updates, permissions, dataDir }));
  } finally {
    child.stdin.end();
    await exited;
  }
  return { environment: JSON.parse(readFileSync(probe, "utf8")), dataDir };
}

const initialize = (context) =>
  context.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });

test("a prompt with text and an image streams the run and answers its permission prompt", async () => {
  let polls = 0;
  const bridge = await startBridge({
    "session/new": async () =>
      ok({ sessionId: "S1", modes: { currentModeId: "default", availableModes: [{ id: "default", name: "默认" }] } }),
    "events/cursor": async () => ok({ cursor: 7 }),
    "session/prompt": async () => ok({ executionId: "E1" }),
    "permission/respond": async () => ok({ accepted: true }),
    events: async (body, self) => {
      polls += 1;
      if (polls === 1)
        return ok({
          cursor: 12,
          gap: false,
          events: [
            agentEvent({ kind: "thinking", deltaType: "thinking_delta", text: "hmm" }),
            agentEvent({ kind: "message", deltaType: "text_delta", text: "Hello" }, "OTHER"),
            agentEvent({ kind: "message", deltaType: "text_delta", text: "Hel" }),
            agentEvent({ kind: "tool", sourceType: "tool_execution_start", toolCallId: "t1", toolName: "read" }),
            agentEvent({ kind: "tool", sourceType: "tool_execution_end", toolCallId: "t1", isError: false }),
            { cursor: 11, source: "permission", payload: { sessionId: "S1", id: "ask-1", method: "confirm", title: "Go on?" } },
          ],
        });
      await self.until(() => self.called("permission/respond").length === 1);
      return ok({ cursor: 13, gap: false, events: [agentEvent({ kind: "message", deltaType: "text_delta", text: "lo" }), agentEvent({ kind: "settled" })] });
    },
  });
  const outcome = await withScript(bridge, async (context, { updates, permissions }) => {
    const init = await initialize(context);
    assert.equal(init.protocolVersion, 1);
    assert.equal(init.agentCapabilities.loadSession, true);
    assert.deepEqual(init.agentCapabilities.promptCapabilities.image, true);
    assert.deepEqual(init.agentCapabilities.promptCapabilities.embeddedContext, true);
    const session = await context.request(methods.agent.session.new, { cwd: "/", mcpServers: [] });
    assert.equal(session.sessionId, "S1");
    assert.equal(session.modes.currentModeId, "default");
    const png = Buffer.from([0x89, 0x50, 0x4e, 0x47]).toString("base64");
    const done = await context.request(methods.agent.session.prompt, {
      sessionId: "S1",
      prompt: [
        { type: "text", text: "first" },
        { type: "image", mimeType: "image/png", data: png },
        { type: "text", text: "second" },
      ],
    });
    assert.equal(done.stopReason, "end_turn");
    assert.deepEqual(
      updates.map((update) => update.sessionUpdate),
      ["agent_thought_chunk", "agent_message_chunk", "tool_call", "tool_call_update", "agent_message_chunk"],
    );
    assert.equal(updates.filter((update) => update.sessionUpdate === "agent_message_chunk").map((u) => u.content.text).join(""), "Hello");
    assert.equal(updates[2].toolCallId, "t1");
    assert.equal(updates[3].status, "completed");
    assert.equal(permissions.length, 1);
    assert.deepEqual(permissions[0].options.map((option) => option.kind), ["allow_once", "reject_once"]);
  });
  const prompt = bridge.called("session/prompt")[0].body;
  assert.equal(prompt.prompt, "first\nsecond");
  assert.equal(prompt.fileReferences.length, 1);
  const image = prompt.fileReferences[0];
  assert.ok(image.startsWith(join(outcome.dataDir, "attachments")), image);
  assert.equal(statSync(image).mode & 0o777, 0o600);
  assert.deepEqual([...readFileSync(image)], [0x89, 0x50, 0x4e, 0x47]);
  assert.deepEqual(bridge.called("events")[0].body, { sessionId: "S1", after: 7 });
  assert.deepEqual(bridge.called("events")[1].body, { sessionId: "S1", after: 12 });
  assert.deepEqual(bridge.called("permission/respond")[0].body, { id: "ask-1", allowed: true });
  assert.ok(bridge.calls.every((call) => call.authorization === `Bearer ${TOKEN}`));
  // Nothing of the connector's own variables is left for anything the script might start.
  assert.deepEqual(outcome.environment.filter((name) => name.startsWith("TARVEX_CC_")), []);
  assert.ok(!outcome.environment.includes("TARVEX_IM_CAPABILITY_TOKEN"));
  await bridge.close();
});

test("a chat from before a restart of the desktop is loaded before its cursor is read", async () => {
  let loaded = false;
  const bridge = await startBridge({
    "events/cursor": async () => (loaded ? ok({ cursor: 3 }) : failed("im_acp_invalid_request")),
    "session/load": async () => {
      loaded = true;
      return ok({ sessionId: "S1", modes: { currentModeId: "default", availableModes: [] } });
    },
    "session/prompt": async () => ok({ executionId: "E1" }),
    events: async () => ok({ cursor: 4, gap: false, events: [agentEvent({ kind: "settled" })] }),
  });
  await withScript(bridge, async (context) => {
    await initialize(context);
    const done = await context.request(methods.agent.session.prompt, { sessionId: "S1", prompt: [{ type: "text", text: "hi" }] });
    assert.equal(done.stopReason, "end_turn");
  });
  assert.deepEqual(bridge.called("events")[0].body, { sessionId: "S1", after: 3 });
  await bridge.close();
});

test("a failed route ends the turn with an error naming its code", async () => {
  const bridge = await startBridge({
    "events/cursor": async () => ok({ cursor: 0 }),
    "session/prompt": async () => failed("im_acp_session_busy"),
  });
  await withScript(bridge, async (context) => {
    await initialize(context);
    await assert.rejects(
      context.request(methods.agent.session.prompt, { sessionId: "S1", prompt: [{ type: "text", text: "hi" }] }),
      (error) => error.message.includes("im_acp_session_busy"),
    );
  });
  await bridge.close();
});

test("a cancel aborts the recorded run, and before the start withdraws the prompt", async () => {
  let releasePrompt;
  const bridge = await startBridge({
    "events/cursor": async () => ok({ cursor: 0 }),
    "session/prompt": async (body, self) => {
      if (self.called("session/prompt").length === 1) return ok({ executionId: "E1" });
      // The second prompt is still starting when the cancel arrives.
      await new Promise((resolve) => (releasePrompt = resolve));
      return failed("im_acp_session_start_aborted");
    },
    events: async (body, self) => {
      await self.until(() => self.called("session/cancel").length === 1);
      return ok({ cursor: 1, gap: false, events: [agentEvent({ kind: "settled" })] });
    },
    "session/cancel": async () => ok({ cancelled: true, executionId: "E1" }),
    "session/abort-start": async () => {
      releasePrompt();
      return ok({ aborted: true, cancelledPermissions: 0 });
    },
  });
  await withScript(bridge, async (context) => {
    await initialize(context);
    const running = context.request(methods.agent.session.prompt, { sessionId: "S1", prompt: [{ type: "text", text: "hi" }] });
    await bridge.until(() => bridge.called("events").length === 1);
    await context.notify(methods.agent.session.cancel, { sessionId: "S1" });
    assert.equal((await running).stopReason, "cancelled");

    const starting = context.request(methods.agent.session.prompt, { sessionId: "S1", prompt: [{ type: "text", text: "again" }] });
    await bridge.until(() => bridge.called("session/prompt").length === 2);
    await context.notify(methods.agent.session.cancel, { sessionId: "S1" });
    assert.equal((await starting).stopReason, "cancelled");
  });
  assert.equal(bridge.called("session/abort-start").length, 1);
  assert.equal(bridge.called("session/cancel").length, 1);
  await bridge.close();
});

test("during an authorization window the chat gets the fixed text and no run", async () => {
  const bridge = await startBridge({
    "events/cursor": async () => ok({ cursor: 0 }),
    "session/prompt": async () => failed("im_acp_invalid_request"),
    "session/load": async () => ok({ sessionId: "S1", modes: { currentModeId: "default", availableModes: [] } }),
  });
  await withScript(bridge, async (context, { updates }) => {
    await initialize(context);
    const done = await context.request(methods.agent.session.prompt, { sessionId: "S1", prompt: [{ type: "text", text: "hi" }] });
    assert.equal(done.stopReason, "end_turn");
    assert.equal(updates.length, 1);
    assert.match(updates[0].content.text, /授权/);
  });
  assert.equal(bridge.called("events").length, 0);
  await bridge.close();
});

// The IM connector's agent: an ACP agent (JSON-RPC 2.0, one message per line, protocol version 1)
// on standard input and output that serves each chat through Tarvex's local IM bridge. It needs
// nothing but Node: requests go out with the global fetch.
//
// It never writes a token, a prompt or a reply anywhere but to the bridge and to its client.

import { mkdirSync, writeFileSync } from "node:fs";
import { randomUUID } from "node:crypto";
import { basename, join } from "node:path";
import { createInterface } from "node:readline";

const PROTOCOL_VERSION = 1;
// The bridge answers an events poll within 25 seconds; a little more covers the trip.
const POLL_TIMEOUT_MS = 35_000;
const REQUEST_TIMEOUT_MS = 30_000;
const MAX_PROMPT_BYTES = 512 * 1024;
export const AUTHORIZATION_PENDING_TEXT = "请先在 Tarvex 桌面端完成账号授权，授权完成后再发送消息。";

const bridgeUrl = (process.env.TARVEX_IM_AGENT_BRIDGE_URL || "").replace(/\/+$/, "");
const token = process.env.TARVEX_IM_CAPABILITY_TOKEN || "";
const dataDir = process.env.TARVEX_CC_DATA_DIR || "";
// The connector's own variables (its secrets among them) are no business of anything this
// process might start.
for (const name of Object.keys(process.env)) {
  if (name.startsWith("TARVEX_CC_")) delete process.env[name];
}
delete process.env.TARVEX_IM_CAPABILITY_TOKEN;

class BridgeError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

async function call(route, body, timeoutMs = REQUEST_TIMEOUT_MS) {
  let response;
  try {
    response = await fetch(`${bridgeUrl}/v1/acp/${route}`, {
      method: "POST",
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
      body: JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch {
    throw new BridgeError("im_acp_bridge_unreachable");
  }
  let envelope;
  try {
    envelope = await response.json();
  } catch {
    throw new BridgeError("im_acp_internal");
  }
  if (!envelope || envelope.ok !== true) throw new BridgeError(envelope?.error?.code || "im_acp_internal");
  return envelope.result;
}

// ---- JSON-RPC over standard input and output ----

const write = (message) => process.stdout.write(`${JSON.stringify({ jsonrpc: "2.0", ...message })}\n`);
const notify = (method, params) => write({ method, params });
let nextRequestId = 1;
const waitingAnswers = new Map();

function ask(method, params) {
  const id = `tarvex-${nextRequestId++}`;
  return new Promise((resolve, reject) => {
    waitingAnswers.set(id, { resolve, reject });
    write({ id, method, params });
  });
}

const rpcError = (code, message, data) => ({ code, message, ...(data === undefined ? {} : { data }) });

// ---- sessions ----

const turns = new Map(); // sessionId -> the turn in progress

function update(sessionId, sessionUpdate) {
  notify("session/update", { sessionId, update: sessionUpdate });
}

function saveAttachment(bytes, name) {
  if (!dataDir) throw new BridgeError("im_acp_attachment_invalid");
  const folder = join(dataDir, "attachments", randomUUID());
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  const file = join(folder, basename(name || "attachment").replace(/[^\w.\-]+/g, "_") || "attachment");
  writeFileSync(file, bytes, { mode: 0o600 });
  return file;
}

const extensionOf = (mimeType) =>
  ({ "image/png": ".png", "image/jpeg": ".jpg", "image/gif": ".gif", "image/webp": ".webp", "application/pdf": ".pdf" })[
    mimeType
  ] || "";

// Text blocks joined with line breaks; images and embedded resources written beside the
// connector's data, private to the user, and passed by path.
function promptOf(blocks) {
  const texts = [];
  const files = [];
  for (const block of Array.isArray(blocks) ? blocks : []) {
    if (block?.type === "text" && typeof block.text === "string") {
      texts.push(block.text);
    } else if (block?.type === "image" && typeof block.data === "string") {
      files.push(saveAttachment(Buffer.from(block.data, "base64"), `image${extensionOf(block.mimeType)}`));
    } else if (block?.type === "resource" && block.resource) {
      const { resource } = block;
      const name = typeof resource.uri === "string" ? resource.uri.split("/").pop() : "";
      if (typeof resource.blob === "string") files.push(saveAttachment(Buffer.from(resource.blob, "base64"), name));
      else if (typeof resource.text === "string") files.push(saveAttachment(Buffer.from(resource.text, "utf8"), name));
    }
  }
  return { text: texts.join("\n"), files };
}

function permissionAnswer(request, allowed) {
  const answer = { id: request.id, allowed };
  if (allowed && request.method === "select" && Array.isArray(request.options) && request.options.length > 0) {
    const first = request.options[0];
    answer.value = typeof first === "string" ? first : String(first?.value ?? first?.label ?? "");
  }
  return answer;
}

async function relayPermission(sessionId, request) {
  let allowed = false;
  try {
    const answer = await ask("session/request_permission", {
      sessionId,
      toolCall: { toolCallId: request.id, title: request.title || request.message || "Tarvex", status: "pending" },
      options: [
        { optionId: "allow_once", name: "允许", kind: "allow_once" },
        { optionId: "reject_once", name: "拒绝", kind: "reject_once" },
      ],
    });
    allowed = answer?.outcome?.outcome === "selected" && answer.outcome.optionId === "allow_once";
  } catch {
    allowed = false;
  }
  try {
    await call("permission/respond", permissionAnswer(request, allowed));
  } catch {
    // A prompt answered or withdrawn meanwhile has nothing left to answer.
  }
}

// One agent event of the turn's run, as the client's session update. True when the run ended.
function relayAgentEvent(sessionId, payload) {
  const event = payload?.event;
  if (!event || typeof event !== "object") return false;
  if (event.kind === "settled") return true;
  if (event.kind === "message" && event.deltaType === "text_delta" && event.text) {
    update(sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: event.text } });
  } else if (event.kind === "thinking" && event.deltaType === "thinking_delta" && event.text) {
    update(sessionId, { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: event.text } });
  } else if (event.kind === "tool" && event.sourceType === "tool_execution_start") {
    update(sessionId, {
      sessionUpdate: "tool_call",
      toolCallId: event.toolCallId || randomUUID(),
      title: event.title || event.toolName || "tool",
      kind: "other",
      status: "in_progress",
    });
  } else if (event.kind === "tool" && event.sourceType === "tool_execution_end") {
    update(sessionId, {
      sessionUpdate: "tool_call_update",
      toolCallId: event.toolCallId,
      status: event.isError ? "failed" : "completed",
    });
  }
  return false;
}

async function followRun(turn, cursor) {
  let after = cursor;
  for (;;) {
    const reply = await call("events", { sessionId: turn.sessionId, after }, POLL_TIMEOUT_MS);
    after = reply.cursor;
    for (const record of reply.events) {
      if (record.source === "permission") {
        relayPermission(turn.sessionId, record.payload);
        continue;
      }
      // Another run of the session (an earlier one still settling) is not this turn's.
      const execution = record.payload?.executionId;
      if (turn.executionId && execution !== turn.executionId) continue;
      if (relayAgentEvent(turn.sessionId, record.payload)) return;
    }
    if (turn.aborted) return;
  }
}

async function startPrompt(turn, text, files) {
  try {
    const started = await call("session/prompt", { sessionId: turn.sessionId, prompt: text, fileReferences: files });
    turn.executionId = started.executionId;
  } catch (error) {
    if (error.code === "im_acp_session_start_aborted") {
      turn.aborted = true;
      return "aborted";
    }
    // A refused prompt of a session that loads and of a text within bounds is the sender's
    // authorization still in progress on the desktop.
    if (error.code === "im_acp_invalid_request" && text.trim() && Buffer.byteLength(text.trim()) <= MAX_PROMPT_BYTES) {
      try {
        await call("session/load", { sessionId: turn.sessionId });
        return "authorization_pending";
      } catch {
        // the session itself is the problem
      }
    }
    throw error;
  }
  return "started";
}

// The bridge follows only the sessions this Tarvex process has created or loaded: a chat that
// outlived a restart of the desktop is loaded first.
async function cursorOf(sessionId) {
  try {
    return (await call("events/cursor", { sessionId })).cursor;
  } catch (error) {
    if (error.code !== "im_acp_invalid_request") throw error;
    await call("session/load", { sessionId });
    return (await call("events/cursor", { sessionId })).cursor;
  }
}

async function prompt(params) {
  const sessionId = params?.sessionId;
  const turn = { sessionId, executionId: undefined, cancelled: false, aborted: false };
  turns.set(sessionId, turn);
  try {
    const { text, files } = promptOf(params?.prompt);
    const cursor = await cursorOf(sessionId);
    const outcome = await startPrompt(turn, text, files);
    if (outcome === "aborted") return { stopReason: "cancelled" };
    if (outcome === "authorization_pending") {
      update(sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: AUTHORIZATION_PENDING_TEXT } });
      return { stopReason: "end_turn" };
    }
    await followRun(turn, cursor);
    return { stopReason: turn.cancelled || turn.aborted ? "cancelled" : "end_turn" };
  } finally {
    if (turns.get(sessionId) === turn) turns.delete(sessionId);
  }
}

async function cancel(params) {
  const turn = turns.get(params?.sessionId);
  if (!turn) return;
  turn.cancelled = true;
  try {
    if (turn.executionId) {
      await call("session/cancel", { sessionId: turn.sessionId });
    } else {
      const reply = await call("session/abort-start", { sessionId: turn.sessionId });
      if (!reply.aborted) await call("session/cancel", { sessionId: turn.sessionId });
    }
  } catch {
    // Nothing left to cancel: the run has ended on its own.
  }
}

const methods = {
  initialize: async () => ({
    protocolVersion: PROTOCOL_VERSION,
    agentCapabilities: { loadSession: true, promptCapabilities: { image: true, embeddedContext: true, audio: false } },
    authMethods: [],
  }),
  "session/new": async () => call("session/new", {}),
  "session/load": async (params) => {
    const reply = await call("session/load", { sessionId: params?.sessionId ?? null });
    return { modes: reply.modes };
  },
  "session/set_mode": async (params) => {
    await call("session/set-mode", { sessionId: params?.sessionId, modeId: params?.modeId });
    return {};
  },
  "session/prompt": prompt,
};

async function handle(message) {
  if (message.method === undefined && message.id !== undefined) {
    const waiting = waitingAnswers.get(message.id);
    if (!waiting) return;
    waitingAnswers.delete(message.id);
    if (message.error) waiting.reject(new Error(message.error.message));
    else waiting.resolve(message.result);
    return;
  }
  if (message.method === "session/cancel") {
    await cancel(message.params);
    return;
  }
  const method = methods[message.method];
  if (message.id === undefined) return; // an unknown notification
  if (!method) {
    write({ id: message.id, error: rpcError(-32601, "Method not found") });
    return;
  }
  try {
    write({ id: message.id, result: await method(message.params) });
  } catch (error) {
    const code = error instanceof BridgeError ? error.code : "im_acp_internal";
    write({ id: message.id, error: rpcError(-32603, code, { code }) });
  }
}

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on("line", (line) => {
  if (!line.trim()) return;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    write({ id: null, error: rpcError(-32700, "Parse error") });
    return;
  }
  handle(message);
});
lines.on("close", () => process.exit(0));

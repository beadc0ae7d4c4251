// A runtime host for the long-reply benchmark: answers the readiness request, then, at the next
// command, streams one reply as the real host does (agent_start, the assistant's message_start,
// text deltas, then the frames that close the message: the block's text_end, the entry appended
// for it, message_end, turn_end, agent_end, and agent_settled), each frame written once the
// output has taken the one before it, as the agent waits for its output. Every frame is the real
// host's own form of the coding agent's event (its eventForDesktop and entryForDesktop in
// run.mjs), made from the message the agent streams into, so the closing frames are what the real
// host sends. With "closing": "whole" in reply.json they carry the reply's text whole instead, as
// they do for a message the host cannot send without it, and each is past the frame limit from
// 8 MiB on. Delta i is i in eight digits, a space and words up to the delta's size, so that every
// byte's place can be checked and the text reads as a reply does. The reply's and the delta's
// bytes come from reply.json in its working directory. Its own time, from the command to the
// output's drain after the last frame, goes to standard error as "host_ms <n>".
import { once } from "node:events";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";

const { eventForDesktop, entryForDesktop } = await import(
  new URL("../../resources/agent-runtime/run.mjs", import.meta.url).href);

const { replyBytes, deltaBytes, closing } = JSON.parse(readFileSync("reply.json", "utf8"));
const whole = closing === "whole";

async function frame(value) {
  if (!process.stdout.write(`${JSON.stringify(value)}\n`)) {
    await once(process.stdout, "drain");
  }
}

async function stream() {
  const started = process.hrtime.bigint();
  // The message the agent streams into: each delta's "partial", then the finished message.
  const message = { role: "assistant", content: [{ type: "text", text: "" }], api: "openai-completions", provider: "bench",
                    model: "m1", usage: { input: 3, output: 5, totalTokens: 8 }, stopReason: "stop", timestamp: 0 };
  const event = (value) => (whole ? value : eventForDesktop(value));
  await frame({ type: "agent_start" });
  await frame(event({ type: "message_start", message: { ...message, content: [] } }));
  const padding = ` ${"lorem ipsum dolor sit amet ".repeat(Math.ceil(deltaBytes / 27))}`.slice(0, deltaBytes - 8);
  for (let i = 0; i < replyBytes / deltaBytes; i += 1) {
    const delta = String(i).padStart(8, "0") + padding;
    message.content[0].text += delta;
    await frame(eventForDesktop({ type: "message_update", message: { ...message },
                                  assistantMessageEvent: { type: "text_delta", contentIndex: 0, delta, partial: message } }));
  }
  const text = message.content[0].text;
  const end = { type: "text_end", contentIndex: 0, content: text };
  await frame(whole ? { type: "message_update", assistantMessageEvent: end }
                    : eventForDesktop({ type: "message_update", message: { ...message },
                                        assistantMessageEvent: { ...end, partial: message } }));
  const entry = { type: "message", id: "e2", parentId: "e1", timestamp: "2026-01-01T00:00:00.000Z", message };
  await frame({ type: "entry_appended", entry: whole ? entry : entryForDesktop(entry) });
  await frame(event({ type: "message_end", message }));
  await frame(event({ type: "turn_end", message, toolResults: [] }));
  await frame(event({ type: "agent_end", messages: [{ role: "user", content: [{ type: "text", text: "reply" }] }, message],
                      willRetry: false }));
  await frame({ type: "agent_settled" });
  process.stdout.write("", () => {
    process.stderr.write(`host_ms ${Number(process.hrtime.bigint() - started) / 1e6}\n`);
  });
}

let lines = 0;
createInterface({ input: process.stdin }).on("line", (line) => {
  lines += 1;
  const command = JSON.parse(line);
  if (lines === 1) {
    process.stdout.write(`${JSON.stringify({ type: "response", id: command.id, command: command.type, success: true,
                                             data: { sessionId: "bench" } })}\n`);
    return;
  }
  if (lines === 2) {
    void stream();
  }
});

// A runtime host for the long-reply benchmark: answers the readiness request, then, at the next
// command, streams one reply as the coding agent's RPC mode does (agent_start, the assistant's
// message_start, text deltas, message_end, agent_end, agent_settled), each frame written once the
// output has taken the one before it, as the agent waits for its output. Delta i is i in eight
// digits, a space and words up to the delta's size, so that every byte's place can be checked and
// the text reads as a reply does. The reply's and the delta's bytes come from reply.json in its
// working directory. Its own time, from the command to the output's drain after the last frame,
// goes to standard error as "host_ms <n>".
import { once } from "node:events";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";

const { replyBytes, deltaBytes } = JSON.parse(readFileSync("reply.json", "utf8"));

async function frame(value) {
  if (!process.stdout.write(`${JSON.stringify(value)}\n`)) {
    await once(process.stdout, "drain");
  }
}

async function stream() {
  const started = process.hrtime.bigint();
  await frame({ type: "agent_start" });
  await frame({ type: "message_start", message: { role: "assistant", content: [] } });
  const padding = ` ${"lorem ipsum dolor sit amet ".repeat(Math.ceil(deltaBytes / 27))}`.slice(0, deltaBytes - 8);
  for (let i = 0; i < replyBytes / deltaBytes; i += 1) {
    const delta = String(i).padStart(8, "0") + padding;
    await frame({ type: "message_update", assistantMessageEvent: { type: "text_delta", contentIndex: 0, delta } });
  }
  // The finished message's text is the deltas' (a real one past the frame limit is cut).
  await frame({ type: "message_end", message: { role: "assistant", content: [], stopReason: "stop" } });
  await frame({ type: "agent_end", messages: [] });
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

// The run side's frames (run.mjs) as the desktop program gets them: the events of a streamed
// message go without the text its deltas already carried, and with every other member.
import { test } from "node:test";
import assert from "node:assert/strict";

const { eventForDesktop, entryForDesktop } = await import(process.env.TARVEX_RUN_MODULE);

// A message streamed as the agent streams it: each delta's event carries the message so far as
// its "partial", which becomes the finished message. `blocks`: [type, text] of each content block.
function streamed(blocks, { deltaSize = 3 } = {}) {
  const message = { role: "assistant", content: [], usage: { input: 3, output: 5 }, stopReason: "stop" };
  const sent = [];
  for (const [index, [type, text]] of blocks.entries()) {
    const member = type === "text" ? "text" : "thinking";
    message.content.push({ type, [member]: "", ...(type === "thinking" ? { thinkingSignature: "sig" } : {}) });
    for (let at = 0; at < text.length; at += deltaSize) {
      const delta = text.slice(at, at + deltaSize);
      message.content[index][member] += delta;
      const update = { type: `${type}_delta`, contentIndex: index, delta, partial: message };
      sent.push(eventForDesktop({ type: "message_update", assistantMessageEvent: update, message: { ...message } }));
    }
    const end = { type: `${type}_end`, contentIndex: index, content: text, partial: message };
    sent.push(eventForDesktop({ type: "message_update", assistantMessageEvent: end, message: { ...message } }));
  }
  return { message, sent };
}

const closing = (message) => ({
  messageEnd: eventForDesktop({ type: "message_end", message }),
  turnEnd: eventForDesktop({ type: "turn_end", message, toolResults: [{ role: "toolResult", content: "r" }] }),
  agentEnd: eventForDesktop({ type: "agent_end", messages: [{ role: "user", content: "q" }, message], willRetry: false }),
  entry: entryForDesktop({ type: "message", id: "e1", parentId: "e0", message }),
});

test("the frames that close a streamed message leave its text out and keep the rest", () => {
  const { message, sent } = streamed([["thinking", "let me think"], ["text", "Hello world, at length"]]);
  for (const frame of sent) {
    assert.deepEqual(Object.keys(frame), ["type", "assistantMessageEvent"], "no message so far");
    assert.equal(frame.assistantMessageEvent.partial, undefined);
  }
  assert.deepEqual(sent.filter((frame) => frame.assistantMessageEvent.type.endsWith("_delta"))
    .map((frame) => frame.assistantMessageEvent.delta).join(""), "let me thinkHello world, at length");
  for (const end of sent.filter((frame) => frame.assistantMessageEvent.type.endsWith("_end"))) {
    assert.equal(end.assistantMessageEvent.content, "", `${end.assistantMessageEvent.type} without the block's text`);
  }
  const stripped = { ...message, content: [{ type: "thinking", thinking: "", thinkingSignature: "sig" }, { type: "text", text: "" }] };
  const { messageEnd, turnEnd, agentEnd, entry } = closing(message);
  assert.deepEqual(messageEnd, { type: "message_end", message: stripped });
  assert.deepEqual(turnEnd, { type: "turn_end", message: stripped, toolResults: [{ role: "toolResult", content: "r" }] });
  assert.deepEqual(agentEnd, { type: "agent_end", messages: [{ role: "user", content: "q" }, stripped], willRetry: false });
  assert.deepEqual(entry, { type: "message", id: "e1", parentId: "e0", message: stripped });
  assert.equal(message.content[1].text, "Hello world, at length", "the agent keeps its message whole");
});

test("a message the desktop did not get whole as deltas goes as it is", () => {
  const cases = {
    "never streamed": () => ({ role: "assistant", content: [{ type: "text", text: "typed out" }], stopReason: "error" }),
    "changed after its deltas": () => {
      const { message } = streamed([["text", "draft"]]);
      message.content[0].text += " and more";
      return message;
    },
    "one block of two streamed": () => {
      const { message } = streamed([["text", "streamed"]]);
      message.content.push({ type: "text", text: " added" });
      return message;
    },
  };
  for (const [name, make] of Object.entries(cases)) {
    const message = make();
    const { messageEnd, turnEnd, agentEnd, entry } = closing(message);
    assert.equal(messageEnd.message, message, name);
    assert.equal(turnEnd.message, message, name);
    assert.equal(agentEnd.messages[1], message, name);
    assert.equal(entry.message, message, name);
  }
  const other = { type: "model_change", id: "e2", provider: "p" };
  assert.equal(entryForDesktop(other), other, "an entry that is no message goes as it is");
});

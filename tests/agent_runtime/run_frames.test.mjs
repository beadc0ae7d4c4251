// The run side's frames (run.mjs) as the desktop program gets them: the events of a streamed
// message go without the text its deltas already carried, and with every other member.
import { test } from "node:test";
import assert from "node:assert/strict";

const { eventForDesktop, entryForDesktop, endingAtAbort } = await import(process.env.TARVEX_RUN_MODULE);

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

// A provider's stream as the agent reads it: the events it has read ahead, handed out one at a
// time (counted), and its result, the whole answer as the provider ended it.
function fakeStream(events, result) {
  const stream = {
    pulled: 0,
    async *[Symbol.asyncIterator]() {
      for (const event of events) {
        stream.pulled += 1;
        yield event;
      }
    },
    result: async () => result,
    marker: "kept",
  };
  return stream;
}

const deltas = (count) =>
  Array.from({ length: count }, (_, i) => ({ type: "text_delta", contentIndex: 0, delta: `w${i} ` }));

// Reads the stream the agent is handed, aborting the request after `abortAfter` events.
async function readThrough(provided, { abortAfter = Infinity, signal = true } = {}) {
  const controller = new AbortController();
  const ending = endingAtAbort(async (model, context, options) => {
    assert.equal(options.signal, signal ? controller.signal : undefined);
    return provided;
  });
  assert.equal(ending.endsAtAbort, true);
  const response = await ending({ id: "m" }, { messages: [] }, signal ? { signal: controller.signal } : {});
  const seen = [];
  for await (const event of response) {
    seen.push(event);
    if (seen.length === abortAfter) {
      controller.abort();
    }
  }
  return { response, seen, result: await response.result() };
}

test("a stream the request never stops is handed over whole", async () => {
  const answer = { role: "assistant", content: [{ type: "text", text: "all" }], stopReason: "stop" };
  const events = [...deltas(5), { type: "done", reason: "stop", message: answer }];
  for (const signal of [true, false]) {
    const provided = fakeStream(events, answer);
    const { response, seen, result } = await readThrough(provided, { signal });
    assert.deepEqual(seen, events);
    assert.equal(result, answer);
    assert.equal(response.marker, "kept", "the stream's other members stay");
  }
  const nothing = await endingAtAbort(async () => null)({}, {}, { signal: new AbortController().signal });
  assert.equal(nothing, null, "a stream function that gives no stream is answered as it is");
});

test("a stopped stream ends at once, aborted, without walking what the provider read ahead", async () => {
  const cases = {
    "the provider had read its whole answer": { stopReason: "stop", ends: "aborted" },
    "the provider stopped with the signal": { stopReason: "aborted", ends: "aborted" },
    "the provider failed": { stopReason: "error", ends: "error" },
  };
  for (const [name, { stopReason, ends }] of Object.entries(cases)) {
    const answer = { role: "assistant", content: [{ type: "text", text: "w0 w1 w2 w3 " }], usage: { output: 4 }, stopReason };
    const events = [...deltas(10_000), { type: "done", reason: stopReason, message: answer }];
    const provided = fakeStream(events, answer);
    const { seen, result } = await readThrough(provided, { abortAfter: 3 });
    assert.deepEqual(seen.slice(0, 3), events.slice(0, 3), name);
    assert.equal(seen.length, 4, `${name}: the stream's end follows the abort`);
    assert.ok(provided.pulled <= 5, `${name}: ${provided.pulled} events read`);
    const end = seen[3];
    assert.equal(end.type, "error", name);
    assert.equal(end.reason, ends, name);
    assert.equal(end.error.stopReason, ends, name);
    assert.equal(end.error.usage, answer.usage, name);
    assert.equal(result, end.error, `${name}: the result is the message as the abort left it`);
    assert.equal(answer.stopReason, stopReason, `${name}: the provider's own message is not changed`);
    // The desktop keeps the text it got: the cut message's closing frames go without it.
    assert.equal(eventForDesktop({ type: "message_end", message: result }).message.content[0].text, "", name);
  }
});

test("an end the stream gives after the abort is handed over as it is", async () => {
  for (const type of ["done", "error"]) {
    const answer = { role: "assistant", content: [{ type: "text", text: "w0 " }], stopReason: type === "done" ? "stop" : "error" };
    const end = type === "done" ? { type, reason: "stop", message: answer } : { type, reason: "error", error: answer };
    const provided = fakeStream([...deltas(1), end, ...deltas(100)], answer);
    const { seen, result } = await readThrough(provided, { abortAfter: 1 });
    assert.deepEqual(seen, [deltas(1)[0], end], type);
    assert.equal(result, answer, type);
  }
});

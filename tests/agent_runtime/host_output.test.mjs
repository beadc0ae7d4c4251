// The runtime host's own frames (host-output.mjs) as the desktop program reads them: each one the
// bytes of JSON.stringify and a newline on standard output, a long one written without a whole
// copy of its text. Each case runs in a child Node whose standard output is a pipe, as the host's.
import { spawn } from "node:child_process";
import { test } from "node:test";
import assert from "node:assert/strict";

const module = process.env.TARVEX_HOST_OUTPUT_MODULE;
const outputGuard = process.env.TARVEX_AGENT_OUTPUT_GUARD;

// Runs `body` (module code that has the host's output module in scope as `output` and its
// writeHostFrame) in a child Node; its outputs. Its standard output is read from the start, or
// only after `holdMs`: meanwhile the child's writes fill the pipe.
// With `holdMs` a string, the reader is held until the child's standard error holds that text.
function runChild(body, holdMs = 0) {
  const child = spawn(process.execPath, ["--input-type=module", "-e", `
    const output = await import(${JSON.stringify(module)});
    const { writeHostFrame } = output;
    ${body}`]);
  const out = [];
  const err = [];
  const read = () => child.stdout.on("data", (piece) => out.push(piece));
  child.stderr.on("data", (piece) => err.push(piece));
  if (typeof holdMs === "string") {
    let reading = false;
    child.stderr.on("data", () => {
      if (!reading && Buffer.concat(err).toString("utf8").includes(holdMs)) {
        reading = true;
        read();
      }
    });
  } else {
    setTimeout(read, holdMs);
  }
  return new Promise((resolve) => {
    child.on("close", (code) => resolve({ code, out: Buffer.concat(out), err: Buffer.concat(err).toString("utf8") }));
  });
}

test("a host frame is the bytes of JSON.stringify and a newline, long texts and odd members included", async () => {
  // Each frame is written, and its expected line sent on standard error.
  const ran = await runChild(`
    const long = "x".repeat(5000) + "\\ud83d\\ude00" + "y".repeat(4090) + "\\ud83d\\ude00" + '"\\\\\\n\\u0001\\u2028' +
      "z".repeat(9000) + "\\ud800";
    const frames = [
      { type: "entry_appended", entry: { id: "e1", text: long, nested: [long, { again: long }], empty: {}, none: [] } },
      // Members JSON.stringify leaves out or turns into null, toJSON with its key, boxed values,
      // integer keys listed first.
      { a: 1, b: undefined, c: () => 1, d: [undefined, () => 1, Symbol("s"), NaN, -0, Infinity], e: new Date(0),
        g: { toJSON(key) { return "key " + key; } }, h: { toJSON() { return undefined; } }, 10: "ten", 2: "two",
        'q"k': null, n: new Number(3), s: new String("boxed"), t: true, o: Object.create(null) },
      { type: "short", text: "hi" },
      // A slice boundary after a high half: the pair stays whole; lone halves stay escaped.
      "a".repeat(4095) + "\\ud83d\\ude00" + "a".repeat(9000),
      "\\ud83d".repeat(9000),
      "\\ude00\\ud83d".repeat(5000),
      // Characters JSON escapes as six, across slices.
      "\\u0001".repeat(20000),
    ];
    for (const frame of frames) writeHostFrame(frame);
    process.stderr.write(frames.map((frame) => JSON.stringify(frame) + "\\n").join(""));`);
  assert.equal(ran.code, 0, ran.err);
  assert.equal(ran.out.toString("utf8"), ran.err);
});

test("a long entry's frame is written without a whole copy of its text", async () => {
  const bytes = 32 << 20;
  // A flat text, as the package's message text is once it has been serialised before.
  const ran = await runChild(`
    const { default: v8 } = await import("node:v8");
    const largeObjects = () =>
      v8.getHeapSpaceStatistics().find((space) => space.space_name === "large_object_space").space_used_size;
    const text = Buffer.alloc(${bytes}, "x").toString("latin1");
    const before = { buffers: process.memoryUsage().arrayBuffers, large: largeObjects() };
    writeHostFrame({ type: "entry_appended", entry: { type: "message", message: { role: "assistant",
      content: [{ type: "text", text }] } } });
    process.stderr.write(JSON.stringify({ buffers: process.memoryUsage().arrayBuffers - before.buffers,
      large: largeObjects() - before.large }));`);
  assert.equal(ran.code, 0, ran.err);
  const expected = `${JSON.stringify({ type: "entry_appended", entry: { type: "message", message: { role: "assistant",
    content: [{ type: "text", text: "x".repeat(bytes) }] } } })}\n`;
  assert.equal(ran.out.length, expected.length);
  assert.ok(ran.out.equals(Buffer.from(expected)), "the frame's bytes");
  // Neither the frame's text in one string nor a write buffer of it: at most a piece's worth.
  const grown = JSON.parse(ran.err);
  assert.ok(grown.buffers < 1 << 20, `write buffers grew by ${grown.buffers} bytes`);
  assert.ok(grown.large < 1 << 20, `large strings grew by ${grown.large} bytes`);
});

// While the desktop program does not read, the host's writers wait and the pipe holds the rest:
// the stream never holds much more than its high-water mark, however many frames are waiting to
// be written, and every frame arrives in order once the program reads. Three writers: one of host
// frames that waits for each, one that waits for none (as run.mjs writes), and the package's
// RPC-mode writer, which waits for its writes as the agent does between its events, with a host
// frame after each of its own.
test("a writer of 200,000 frames to a program that does not read waits, and the pipe holds the rest", async () => {
  const frames = 200000;
  const watch = `
    let peak = 0;
    const rss = process.memoryUsage().rss;
    const watching = setInterval(() => { peak = Math.max(peak, process.stdout.writableLength); }, 5);
    const report = () => {
      clearInterval(watching);
      process.stderr.write(JSON.stringify({ peak: Math.max(peak, process.stdout.writableLength),
                                            grown: process.memoryUsage().rss - rss }));
    };
    const text = "y".repeat(1700);`;
  const writers = {
    "host frames": `${watch}
      for (let i = 0; i < ${frames}; i += 1) {
        await writeHostFrame({ type: "entry_appended", entry: { id: i, text } });
      }
      report();`,
    // As run.mjs announces entries: one frame after another, none waited for. The queue holds
    // them unserialised, so the host grows by the frames' objects, not by their text.
    "host frames not waited for": `${watch}
      let last;
      for (let i = 0; i < ${frames}; i += 1) {
        last = writeHostFrame({ type: "entry_appended", entry: { id: i, text } });
      }
      await last;
      report();`,
    "the package's writer with host frames": `${watch}
      const guard = await import(${JSON.stringify(outputGuard ?? "")});
      output.guardStdout();
      output.handToRpcMode();
      guard.takeOverStdout();
      for (let i = 0; i < ${frames} / 2; i += 1) {
        guard.writeRawStdout(JSON.stringify({ type: "message_update", id: 2 * i, text }) + "\\n");
        await guard.waitForRawStdoutBackpressure();
        writeHostFrame({ type: "entry_appended", entry: { id: 2 * i + 1, text } });
      }
      await guard.flushRawStdout();
      report();`,
  };
  for (const [name, body] of Object.entries(writers)) {
    const ran = await runChild(body, 1500);
    assert.equal(ran.code, 0, `${name}: ${ran.err}`);
    const lines = ran.out.toString("utf8").split("\n");
    assert.equal(lines.pop(), "", name);
    assert.equal(lines.length, frames, name);
    lines.forEach((line, index) => {
      const frame = JSON.parse(line);
      assert.equal(frame.id ?? frame.entry.id, index, `${name}: frame ${index} in its place`);
    });
    const held = JSON.parse(ran.err);
    assert.ok(held.peak < 1 << 20, `${name}: the stream held ${held.peak} bytes`);
    if (name !== "host frames not waited for") {
      assert.ok(held.grown < 64 << 20, `${name}: the host grew by ${held.grown} bytes`);
    }
  }
});

// A host frame long enough to go in many pieces, then a write of the package's at once: the
// frame's line arrives whole before the package's, while the reader takes its time.
test("a frame of many pieces and the package's write after it arrive whole and in order", async () => {
  const ran = await runChild(`
    const guard = await import(${JSON.stringify(outputGuard ?? "")});
    output.guardStdout();
    output.handToRpcMode();
    guard.takeOverStdout();
    const text = "z".repeat(1 << 20);
    const framed = writeHostFrame({ type: "entry_appended", entry: { id: "long", text } });
    guard.writeRawStdout(JSON.stringify({ type: "message_update", id: "after" }) + "\\n");
    await framed;
    await guard.flushRawStdout();`, 500);
  assert.equal(ran.code, 0, ran.err);
  const lines = ran.out.toString("utf8").split("\n");
  assert.equal(lines.pop(), "");
  assert.equal(lines.length, 2);
  assert.deepEqual(JSON.parse(lines[0]), { type: "entry_appended", entry: { id: "long", text: "z".repeat(1 << 20) } });
  assert.deepEqual(JSON.parse(lines[1]), { type: "message_update", id: "after" });
});

// The promise of a frame settles once the frame was written: while the reader does not read, the
// frame stays in the queue and its writer waits.
test("a frame's promise stays pending while the reader is held", async () => {
  const ran = await runChild(`
    let settled = false;
    const framed = writeHostFrame({ type: "entry_appended", entry: { text: "w".repeat(4 << 20) } }).then(() => {
      settled = true;
    });
    // Once the stream waits for the pipe to drain, the frame cannot have been written yet.
    while (!process.stdout.writableNeedDrain) {
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    await new Promise((resolve) => setImmediate(resolve));
    process.stderr.write(JSON.stringify({ settledWhileHeld: settled }) + "\\n");
    await framed;
    process.stderr.write(JSON.stringify({ settledOnceRead: settled }) + "\\n");`, "settledWhileHeld");
  assert.equal(ran.code, 0, ran.err);
  const [held, read] = ran.err.trim().split("\n").map((line) => JSON.parse(line));
  assert.deepEqual(held, { settledWhileHeld: false });
  assert.deepEqual(read, { settledOnceRead: true });
  assert.equal(ran.out.length, JSON.stringify({ type: "entry_appended", entry: { text: "w".repeat(4 << 20) } }).length + 1);
});

// Standard output carries protocol frames only. Anything else that writes to it (console
// output, a stray write of a dependency) is sent to standard error instead, from the host's
// first line on. The coding-agent package's RPC mode takes standard output over itself when it
// starts; handToRpcMode gives it the host's frame writer just before, so its frames reach the
// desktop in one queue with the host's own.
//
// The queue writes a piece only while the stream holds less than its high-water mark, and waits
// for "drain" otherwise: while the desktop program reads slowly, the pipe holds what it has not
// read, and the host holds no more than one piece in the stream. A host frame waits in the queue
// unserialised, and the package's writes answer their callbacks once written, so the agent, which
// waits for its writes before its next event, waits for the host's frames before them as well.

const rawStdoutWrite = process.stdout.write;
const rawStderrWrite = process.stderr.write.bind(process.stderr);

function toStderr(chunk, encodingOrCallback, callback) {
  if (typeof encodingOrCallback === "function") {
    return rawStderrWrite(chunk, encodingOrCallback);
  }
  return rawStderrWrite(chunk, encodingOrCallback, callback);
}

export function guardStdout() {
  process.stdout.write = toStderr;
  for (const method of ["log", "info", "debug"]) {
    console[method] = (...args) => console.error(...args);
  }
}

// What waits for standard output, in order: each item an iterator of its pieces and what to call
// once they were written.
const waiting = [];
let waitingForDrain = false;

function pump() {
  while (!waitingForDrain && waiting.length > 0) {
    const item = waiting[0];
    const next = item.pieces.next();
    let taken;
    if (next.done) {
      waiting.shift();
      if (!item.written) {
        continue;
      }
      // An empty write's callback comes once everything before it was written.
      taken = rawStdoutWrite.call(process.stdout, "", item.written);
    } else {
      taken = rawStdoutWrite.call(process.stdout, next.value);
    }
    if (!taken) {
      waitingForDrain = true;
      process.stdout.once("drain", () => {
        waitingForDrain = false;
        pump();
      });
    }
  }
}

// `pieces` (an iterator) after everything queued before them; `written` is called as a write's
// callback once they were written.
function enqueue(pieces, written) {
  waiting.push({ pieces, written });
  pump();
}

// The package's frame writer, a stream's write through the queue.
function queuedWrite(chunk, encodingOrCallback, callback) {
  const written = typeof encodingOrCallback === "function" ? encodingOrCallback : callback;
  enqueue([chunk][Symbol.iterator](), written);
  return !waitingForDrain;
}

// Called synchronously right before the RPC mode starts: it captures process.stdout.write as
// its frame writer and redirects the stream to standard error itself.
export function handToRpcMode() {
  process.stdout.write = queuedWrite;
}

// Texts are written in pieces of at most this many characters. A string write this short is
// encoded on the stack and sent at once; a longer one is copied into a buffer of three bytes a
// character that lives until the next full collection, beside the JSON text it was made from: two
// copies of a long reply's entry left to the garbage collector, at the moment the package writes
// the same message again.
const WRITE_PIECE = 4096;

// The pieces of JSON.stringify(value) (no replacer, no indent) in order: long strings are escaped
// slice by slice, never whole, so the text of the frame is never one string. A slice never ends
// between the two halves of a surrogate pair, which keeps a lone half escaped as JSON.stringify
// escapes it and a pair as it is.
function* jsonPieces(value, key) {
  if (value !== null && typeof value === "object" && typeof value.toJSON === "function") {
    value = value.toJSON(key);
  }
  if (typeof value === "string" && value.length > WRITE_PIECE) {
    yield '"';
    for (let start = 0; start < value.length; ) {
      let end = Math.min(start + WRITE_PIECE, value.length);
      const last = value.charCodeAt(end - 1);
      if (end < value.length && last >= 0xd800 && last <= 0xdbff) {
        end -= 1;
      }
      const escaped = JSON.stringify(value.slice(start, end));
      yield escaped.slice(1, -1);
      start = end;
    }
    yield '"';
  } else if (Array.isArray(value)) {
    yield "[";
    for (let index = 0; index < value.length; index += 1) {
      if (index > 0) {
        yield ",";
      }
      let written = false;
      for (const piece of jsonPieces(value[index], String(index))) {
        written = true;
        yield piece;
      }
      if (!written) {
        yield "null";
      }
    }
    yield "]";
  } else if (value !== null && typeof value === "object" && Object.getPrototypeOf(value) === Object.prototype) {
    yield "{";
    let first = true;
    for (const name of Object.keys(value)) {
      let head = `${first ? "" : ","}${JSON.stringify(name)}:`;
      for (const piece of jsonPieces(value[name], name)) {
        if (head !== undefined) {
          yield head;
          head = undefined;
          first = false;
        }
        yield piece;
      }
    }
    yield "}";
  } else {
    // A member JSON.stringify leaves out (undefined, a function, a symbol) yields nothing.
    const text = JSON.stringify(value);
    if (text !== undefined) {
      yield text;
    }
  }
}

// The lines of a frame, in pieces of at most WRITE_PIECE characters (one longer piece of the
// value's may stand alone), the last one ending in the line feed.
function* framePieces(frame) {
  let batch = "";
  for (const piece of jsonPieces(frame, "")) {
    if (batch.length + piece.length > WRITE_PIECE && batch.length > 0) {
      yield batch;
      batch = "";
    }
    batch += piece;
  }
  yield `${batch}\n`;
}

// A frame of the host's own (not one of the package's replies or events), one JSON line, the
// bytes of JSON.stringify(frame) and a newline, after everything written before it. The frame is
// serialised as the stream takes it, so a long one is never one string; what it carries (the
// session's entries) is not changed once appended. The promise is settled once the frame was
// written (or the output failed): a writer that can wait for it, waits.
export function writeHostFrame(frame) {
  return new Promise((resolve) => {
    enqueue(framePieces(frame), resolve);
  });
}

// Standard output carries protocol frames only. Anything else that writes to it (console
// output, a stray write of a dependency) is sent to standard error instead, from the host's
// first line on. The coding-agent package's RPC mode takes standard output over itself when it
// starts; handToRpcMode gives it the real stream just before, so its frames reach the desktop.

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

// Called synchronously right before the RPC mode starts: it captures process.stdout.write as
// its frame writer and redirects the stream to standard error itself.
export function handToRpcMode() {
  process.stdout.write = rawStdoutWrite;
}

// A frame of the host's own (not one of the package's replies or events), one JSON line.
export function writeHostFrame(frame) {
  rawStdoutWrite.call(process.stdout, `${JSON.stringify(frame)}\n`);
}

// A stand-in for the runtime host that also runs prompts: it answers get_state, set_model,
// set_thinking_level, prompt and abort, and after an accepted prompt streams a scripted answer
// as runtime events. Every launch and command is recorded in "fake-host.log" of the data folder;
// its behaviour comes from "fake-host.json" there, read again for every command:
//   rejectThinking, rejectPrompt  answer those commands without success
//   promptUnanswered              run the prompt's turn but never answer the prompt, as a host
//                                 whose answer comes after the time-out, when nobody waits for it
//   stall                         after the first delta, send nothing more until aborted; "first":
//                                 only the launch's first prompt stalls
//   streamOn                      after the first delta, keep streaming deltas, each followed by a
//                                 frame the program stores, as fast as the pipe takes them, and
//                                 never end the turn by itself; an answered abort ends it with
//                                 closing frames without text, as the real host's
//   settleDelayMs                 a turn settles ("agent_settled") this long after its end; until
//                                 then a prompt is refused, as the real host refuses it
//   framesBeforeAbortEnd          a stopped turn first sends this many more deltas, each followed
//                                 by a frame the program stores (a provider's stream read ahead),
//                                 and its end carries no text, as the real host's does
//   exitOnCommand                 the first launch to read a command of this type ends at once,
//                                 answering nothing, as a host that dies by itself
//   exitAfterRun                  the first launch ends by itself once its first turn settled
//   ignoreAbort, rejectAbort      leave an abort unanswered, or answer it without success
//   abortEndsInError              the turn an abort stops ends in an error, as a provider's stream
//                                 cut by the abort reports it
//   retryAfterAbort               the turn the first abort stops ends in an error that is tried
//                                 again: a new turn starts and streams until the next abort
//   askUser                       ask a "confirm" extension-UI question after the first delta
//   oversizedAnswer               the rest of the answer comes in frames over the 8 MiB line limit
//   longAnswer                    a 9 MiB answer in 64 KiB deltas, each closing frame carrying it
//                                 whole and so over the line limit
//   answerKiB                     an answer of that many KiB in 64 KiB deltas, each closing frame
//                                 carrying it whole
//   reply: {TYPE: {...}}          the answer to TYPE is these members over {type, id, command}
// A steer or follow_up while no turn runs starts one, as the real host does; during a turn it is
// only accepted.
import { appendFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { hostInput } from "./fake_host_input.mjs";

const input = await hostInput();

const env = process.env;
const dataDir = env.TARVEX_AGENT_DATA_DIR;
const behaviour = () => {
  const file = join(dataDir, "fake-host.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
};
const record = (entry) => appendFileSync(join(dataDir, "fake-host.log"), `${JSON.stringify(entry)}\n`);
record({ kind: "launch", pid: process.pid, cwd: process.cwd(), env: {} });

mkdirSync(join(dataDir, "sessions"), { recursive: true });
const sessionFile = env.TARVEX_AGENT_SESSION_PATH || join(dataDir, "sessions", `s-${process.pid}.jsonl`);
writeFileSync(sessionFile, "", { flag: "a" });
const sessionId = `rs-${process.pid}`;
let streaming = false;
// Stops the stream of a "streamOn" turn.
let stopStream = null;
let retried = false;
let prompts = 0;
// Once per data folder: the launch after it behaves.
const firstTime = (what) => {
  const marker = join(dataDir, `fake-host.${what}`);
  if (existsSync(marker)) return false;
  writeFileSync(marker, String(process.pid));
  return true;
};

const send = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
const assistant = (text, extra = {}) => ({ role: "assistant", content: [{ type: "text", text }], ...extra });
const delta = (text) => ({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: text } });

function finish(text, extra = {}) {
  send({ type: "message_end", message: assistant(text, { usage: { input: 10, output: 5 }, stopReason: "stop", ...extra }) });
  send({ type: "agent_end", messages: [assistant(text, { stopReason: "stop", ...extra })] });
  const settle = () => {
    streaming = false;
    send({ type: "agent_settled" });
    if (behaviour().exitAfterRun && firstTime("exitAfterRun")) process.exit(0);
  };
  const delay = behaviour().settleDelayMs;
  if (delay) setTimeout(settle, delay);
  else settle();
}

function run(now) {
  prompts += 1;
  send({ type: "agent_start" });
  send({ type: "entry_appended", entry: { id: "entry-user", message: { role: "user" } } });
  send({ type: "message_start", message: assistant("") });
  send(delta("Hello "));
  if (now.askUser) send({ type: "extension_ui_request", id: "ask-1", method: "confirm", title: "Go on?" });
  if (now.stall === true || (now.stall === "first" && prompts === 1)) return;
  if (now.streamOn) {
    // Each step once the one before was written, as the agent waits for its writes: the commands
    // (an abort) are read between them, and what the program has not read waits in the pipe.
    let i = 0;
    let stopped = false;
    const step = () => {
      if (stopped) return;
      const frames = [delta(`${i % 10}`), { type: "queue_update", steering: [], followUp: [] }];
      i += 1;
      process.stdout.write(frames.map((frame) => `${JSON.stringify(frame)}\n`).join(""), () => setImmediate(step));
    };
    setImmediate(step);
    stopStream = () => {
      stopped = true;
    };
    return;
  }
  if (now.oversizedAnswer) {
    const rest = "x".repeat(9 * 1024 * 1024);
    send(delta(rest));
    finish(`Hello ${rest}`);
    return;
  }
  if (now.longAnswer) {
    const pieces = [];
    for (let i = 0; i < 144; i += 1) {
      pieces.push(String(i).padStart(4, "0") + "y".repeat((64 << 10) - 4));
    }
    for (const piece of pieces) send(delta(piece));
    const whole = `Hello ${pieces.join("")}`;
    send({ type: "entry_appended", entry: { id: "entry-assistant", message: assistant(whole) } });
    finish(whole);
    return;
  }
  if (now.answerKiB) {
    let whole = "Hello ";
    for (let left = now.answerKiB; left > 0; left -= 64) {
      const piece = "z".repeat(Math.min(left, 64) << 10);
      send(delta(piece));
      whole += piece;
    }
    send({ type: "entry_appended", entry: { id: "entry-assistant", message: assistant(whole) } });
    finish(whole);
    return;
  }
  send(delta("world"));
  send({ type: "entry_appended", entry: { id: "entry-assistant", message: { role: "assistant" } } });
  finish("Hello world");
}

input.onLine((line) => {
  const command = JSON.parse(line);
  const now = behaviour();
  record({ kind: "command", pid: process.pid, command });
  const base = { type: "response", id: command.id, command: command.type };
  if (now.exitOnCommand === command.type && firstTime(`exitOn-${command.type}`)) process.exit(1);
  const override = now.reply?.[command.type];
  if (override) {
    send({ ...base, ...override });
    return;
  }
  switch (command.type) {
    case "get_state":
      send({ ...base, success: true, data: { sessionId, sessionFile, isStreaming: streaming, thinkingLevel: "medium" } });
      break;
    case "set_model":
      send({ ...base, success: true });
      break;
    case "set_thinking_level":
      send(now.rejectThinking ? { ...base, success: false, error: "no" } : { ...base, success: true });
      break;
    case "prompt":
      if (now.rejectPrompt) {
        send({ ...base, success: false, error: "busy" });
        break;
      }
      if (streaming) {
        send({ ...base, success: false, error: "Agent is already processing." });
        break;
      }
      streaming = true;
      if (!now.promptUnanswered) send({ ...base, success: true });
      run(now);
      break;
    case "abort":
      if (now.ignoreAbort) break;
      if (now.rejectAbort) {
        send({ ...base, success: false });
        break;
      }
      send({ ...base, success: true });
      if (streaming && stopStream) {
        stopStream();
        stopStream = null;
        finish("", { stopReason: "aborted" });
        break;
      }
      if (streaming && now.retryAfterAbort && !retried) {
        retried = true;
        const failed = assistant("Hello ", { stopReason: "error", errorMessage: "terminated" });
        send({ type: "message_end", message: failed });
        send({ type: "agent_end", messages: [failed] });
        send({ type: "auto_retry_start", attempt: 1, maxAttempts: 3, delayMs: 0, errorMessage: "terminated" });
        send({ type: "agent_start" });
        send({ type: "message_start", message: assistant("") });
        send(delta("Hello "));
        break;
      }
      if (streaming && now.framesBeforeAbortEnd) {
        for (let i = 0; i < now.framesBeforeAbortEnd; i += 1) {
          send(delta(`${i % 10}`));
          send({ type: "queue_update", steering: [], followUp: [] });
        }
        finish("", { stopReason: "aborted" });
        break;
      }
      if (streaming) {
        finish("Hello ", now.abortEndsInError ? { stopReason: "error", errorMessage: "terminated" } : { stopReason: "aborted" });
      }
      break;
    case "steer":
    case "follow_up":
      send({ ...base, success: true });
      if (!streaming) {
        streaming = true;
        run(now);
      }
      break;
    case "abort_retry":
      send({ ...base, success: true });
      break;
    case "extension_ui_response":
      break;
    default:
      send({ ...base, success: false, error: "unsupported" });
  }
});

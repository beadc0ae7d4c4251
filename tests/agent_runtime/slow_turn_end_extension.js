// An extension of the agent that holds the end of every turn for a while, as writing a long reply
// into the session file does on a busy machine: longer than the 2 seconds the desktop program
// waits for the answer to an abort, shorter than the time it gives the turn to end after it.
const HOLD_MS = 4000;

export default function (pi) {
  pi.on("turn_end", () => new Promise((resolve) => setTimeout(resolve, HOLD_MS)));
}

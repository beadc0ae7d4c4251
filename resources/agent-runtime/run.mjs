// Run side of the runtime host: frames the desktop program's run projection reads beside the
// agent's own events. Every entry a session appends is announced as
// {"type": "entry_appended", "entry": {...}}, which links the chat messages of a run to the
// session's entries.
import { writeHostFrame } from "./host-output.mjs";

const PACKAGE_NAME = "@earendil-works/pi-coding-agent";

// Session managers are made anew for new, forked and resumed sessions, so the class itself is
// wrapped, once.
function announceAppendedEntries(SessionManager) {
  const append = SessionManager?.prototype?._appendEntry;
  if (typeof append !== "function" || append.announced) {
    return;
  }
  const announcing = function (entry) {
    const result = append.call(this, entry);
    writeHostFrame({ type: "entry_appended", entry });
    return result;
  };
  announcing.announced = true;
  SessionManager.prototype._appendEntry = announcing;
}

export const runPart = {
  name: "run",
  async prepare() {
    const agent = await import(PACKAGE_NAME);
    announceAppendedEntries(agent.SessionManager);
  },
};

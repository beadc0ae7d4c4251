// Run side of the runtime host: frames the desktop program's run projection reads beside the
// agent's own events. Every entry a session appends is announced as
// {"type": "entry_appended", "entry": {...}}, which links the chat messages of a run to the
// session's entries. A steering or follow-up message that arrives while no turn is in progress
// starts one, as a prompt of the same text would.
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

// The agent only queues steering and follow-up messages for a turn in progress; while it is idle
// nothing would take them up, and the desktop's reopened run would wait for its time-out. Such a
// message is prompted instead, and the command is answered once the prompt has been accepted.
function promptWhenIdle(AgentSession) {
  for (const name of ["steer", "followUp"]) {
    const queue = AgentSession?.prototype?.[name];
    if (typeof queue !== "function" || queue.promptsWhenIdle) {
      continue;
    }
    const queueOrPrompt = function (text, images) {
      if (this.isStreaming) {
        return queue.call(this, text, images);
      }
      return new Promise((resolve, reject) => {
        let accepted = false;
        this.prompt(text, {
          images,
          source: "rpc",
          preflightResult: (didSucceed) => {
            if (didSucceed) {
              accepted = true;
              resolve();
            }
          },
        }).then(
          () => resolve(),
          (error) => {
            if (!accepted) {
              reject(error);
            }
          },
        );
      });
    };
    queueOrPrompt.promptsWhenIdle = true;
    AgentSession.prototype[name] = queueOrPrompt;
  }
}

export const runPart = {
  name: "run",
  async prepare() {
    const agent = await import(PACKAGE_NAME);
    announceAppendedEntries(agent.SessionManager);
    promptWhenIdle(agent.AgentSession);
  },
};

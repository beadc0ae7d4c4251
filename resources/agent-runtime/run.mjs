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

// The agent's "message_update" carries the whole message so far twice, as "message" and as the
// assistant event's "partial": a reply of n deltas would cost n² bytes to serialise and send
// (a 100 MB reply in 64 KiB deltas, over 150 GB), and every update past half the desktop's frame
// limit would be dropped there. The desktop reads only the assistant event's own members (its
// type, delta or content), so its listeners get the update without both copies. The RPC mode is
// the only listener of a session in this host; the agent and its extensions keep the full event.
function sendUpdatesAsDeltas(AgentSession) {
  const subscribe = AgentSession?.prototype?.subscribe;
  if (typeof subscribe !== "function" || subscribe.sendsDeltas) {
    return;
  }
  const subscribing = function (listener) {
    return subscribe.call(this, (event) => {
      if (event?.type !== "message_update" || !event.assistantMessageEvent) {
        return listener(event);
      }
      const assistantMessageEvent = { ...event.assistantMessageEvent };
      delete assistantMessageEvent.partial;
      return listener({ type: event.type, assistantMessageEvent });
    });
  };
  subscribing.sendsDeltas = true;
  AgentSession.prototype.subscribe = subscribing;
}

export const runPart = {
  name: "run",
  async prepare() {
    const agent = await import(PACKAGE_NAME);
    announceAppendedEntries(agent.SessionManager);
    promptWhenIdle(agent.AgentSession);
    sendUpdatesAsDeltas(agent.AgentSession);
  },
};

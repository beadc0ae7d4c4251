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
    writeHostFrame({ type: "entry_appended", entry: entryForDesktop(entry) });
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

// What of each assistant message the desktop program already has: by the message the agent
// streams into (its deltas' "partial", which becomes the finished message), the length of each
// text and thinking block's deltas so far.
const streamedLengths = new WeakMap();

function noteStreamed(assistantMessageEvent) {
  const { type, partial, contentIndex, delta } = assistantMessageEvent;
  if ((type !== "text_delta" && type !== "thinking_delta") || partial === null || typeof partial !== "object" ||
      typeof delta !== "string") {
    return;
  }
  let lengths = streamedLengths.get(partial);
  if (lengths === undefined) {
    lengths = new Map();
    streamedLengths.set(partial, lengths);
  }
  lengths.set(contentIndex, (lengths.get(contentIndex) ?? 0) + delta.length);
}

const STREAMED_MEMBER = { text: "text", thinking: "thinking" };

// The message as the desktop program needs it in a closing frame: when every text and thinking
// block arrived whole as deltas, those blocks go without their text (the program joined the
// deltas already), and every other member stays; so do they after an abort, when the desktop
// keeps what arrived before it. A message the desktop did not get whole as deltas (not streamed,
// or changed after its deltas) goes as it is, so its text still counts.
function messageForDesktop(message) {
  if (message === null || typeof message !== "object" || !Array.isArray(message.content)) {
    return message;
  }
  const lengths = streamedLengths.get(message);
  let streamedBlocks = 0;
  if (!cutByAbort.has(message)) {
    if (lengths === undefined) {
      return message;
    }
    for (const [index, block] of message.content.entries()) {
      const member = STREAMED_MEMBER[block?.type];
      if (member === undefined || typeof block[member] !== "string" || block[member].length === 0) {
        continue;
      }
      if (lengths.get(index) !== block[member].length) {
        return message;
      }
      streamedBlocks += 1;
    }
    if (streamedBlocks === 0) {
      return message;
    }
  }
  const content = message.content.map((block) => {
    const member = STREAMED_MEMBER[block?.type];
    return member === undefined || typeof block[member] !== "string" ? block : { ...block, [member]: "" };
  });
  return { ...message, content };
}

// The agent's "message_update" carries the whole message so far twice, as "message" and as the
// assistant event's "partial": a reply of n deltas would cost n² bytes to serialise and send
// (a 100 MB reply in 64 KiB deltas, over 150 GB), and every update past half the desktop's frame
// limit would be dropped there. The desktop reads only the assistant event's own members (its
// type, delta or content), so it gets the update without both copies, and a block's end
// ("text_end", "thinking_end") without the block's whole text when its deltas carried it.
//
// The frames that close a message ("message_end", "turn_end", "agent_end" and its entry's
// "entry_appended") would each carry the whole reply once more: four copies of a long reply to
// serialise, send and parse, each past the frame limit from 8 MiB on. They go with the streamed
// text left out (messageForDesktop) and everything else the program reads (role, usage, stop
// reason, error, entry id) kept.
export function eventForDesktop(event) {
  switch (event?.type) {
    case "message_update": {
      if (!event.assistantMessageEvent) {
        return event;
      }
      noteStreamed(event.assistantMessageEvent);
      const assistantMessageEvent = { ...event.assistantMessageEvent };
      const { type, partial, contentIndex, content } = assistantMessageEvent;
      delete assistantMessageEvent.partial;
      if ((type === "text_end" || type === "thinking_end") && typeof content === "string" && content.length > 0 &&
          streamedLengths.get(partial)?.get(contentIndex) === content.length) {
        assistantMessageEvent.content = "";
      }
      return { type: event.type, assistantMessageEvent };
    }
    case "message_end":
    case "turn_end":
      return { ...event, message: messageForDesktop(event.message) };
    case "agent_end":
      return Array.isArray(event.messages) ? { ...event, messages: event.messages.map(messageForDesktop) } : event;
    default:
      return event;
  }
}

// An appended entry as it is announced: a message entry's message as in its closing frames.
export function entryForDesktop(entry) {
  return entry?.type === "message" ? { ...entry, message: messageForDesktop(entry.message) } : entry;
}

// Finished messages whose stream the agent passed over after an abort (below).
const cutByAbort = new WeakSet();

// The provider reads its answer ahead of the agent, which sends each event once the desktop
// took the one before: after an abort the agent would still send every delta the provider had
// read, and with a fast provider that is many megabytes at the desktop's pace, long past the time
// the desktop gives a stop. Once the request's signal is aborted, the agent is handed only the
// stream's end, so the turn ends at once; the desktop keeps the text it got, and the finished
// message goes to it without its text (messageForDesktop).
export function endingAtAbort(streamFunction) {
  const ending = async (model, context, options) => {
    const response = await streamFunction(model, context, options);
    const signal = options?.signal;
    if (signal === undefined || response === null || typeof response !== "object") {
      return response;
    }
    // The message as the abort left it, once the stream was cut there.
    let cut;
    // The events in order until the signal is aborted, then only the stream's end, made from its
    // result as the provider makes its own: the queue of events read ahead is not walked. A
    // provider that had read its whole answer before the abort calls it stopped normally, but the
    // turn was stopped: its end says aborted, so the run is not taken as completed and no tool
    // call of it runs.
    async function* events() {
      for await (const event of response) {
        if (!signal.aborted || event?.type === "done" || event?.type === "error") {
          yield event;
          if (event?.type === "done" || event?.type === "error") {
            return;
          }
          continue;
        }
        const provided = await response.result();
        if (provided === null || typeof provided !== "object") {
          yield { type: "done", reason: provided?.stopReason, message: provided };
          return;
        }
        cut = provided.stopReason === "error" || provided.stopReason === "aborted"
          ? provided
          : { ...provided, stopReason: "aborted" };
        cutByAbort.add(cut);
        yield { type: "error", reason: cut.stopReason, error: cut };
        return;
      }
    }
    return new Proxy(response, {
      get(target, name) {
        if (name === Symbol.asyncIterator) {
          return events;
        }
        if (name === "result") {
          return () => (cut !== undefined ? Promise.resolve(cut) : target.result());
        }
        const value = Reflect.get(target, name, target);
        return typeof value === "function" ? value.bind(target) : value;
      },
    });
  };
  ending.endsAtAbort = true;
  return ending;
}

// The RPC mode is the only listener of a session in this host, and subscribes to each session it
// serves; the agent and its extensions keep the full events.
function sendEventsForDesktop(AgentSession) {
  const subscribe = AgentSession?.prototype?.subscribe;
  if (typeof subscribe !== "function" || subscribe.forDesktop) {
    return;
  }
  const subscribing = function (listener) {
    const agent = this.agent;
    if (typeof agent?.streamFunction === "function" && !agent.streamFunction.endsAtAbort) {
      agent.streamFunction = endingAtAbort(agent.streamFunction);
    }
    return subscribe.call(this, (event) => listener(eventForDesktop(event)));
  };
  subscribing.forDesktop = true;
  AgentSession.prototype.subscribe = subscribing;
}

// The desktop program waits 2 seconds for the answer to an abort, then longer for the turn's end
// ("agent_end"), and ends the host when either does not come. The RPC mode answers an abort once
// the session is idle, after the turn's end: after the agent wrote the turn's whole message into
// the session file, which for a long reply on a busy machine takes longer than those 2 seconds, so
// that the host was ended in the middle of that write. The RPC mode is given the session with an
// abort that is answered once the turn was told to stop (the agent's signal is aborted before the
// abort first waits) and fails as before when that fails; the turn's end follows in its frames.
// Everything else is the session's own, and so is every abort of the agent's own code.
const sessionsForRpcMode = new WeakMap();

function abortAnsweredWhenStopped(session) {
  return () => {
    const idle = session.abort();
    // Settled already when the session was idle or the abort failed at once; else the turn ends
    // after the answer.
    return Promise.race([idle, Promise.resolve()]);
  };
}

function sessionForRpcMode(session) {
  if (session === null || typeof session !== "object") {
    return session;
  }
  let view = sessionsForRpcMode.get(session);
  if (view === undefined) {
    view = new Proxy(session, {
      get(target, name) {
        if (name === "abort") {
          return abortAnsweredWhenStopped(target);
        }
        const value = Reflect.get(target, name, target);
        return typeof value === "function" ? value.bind(target) : value;
      },
    });
    sessionsForRpcMode.set(session, view);
  }
  return view;
}

export function runtimeForRpcMode(runtime) {
  return new Proxy(runtime, {
    get(target, name) {
      const value = Reflect.get(target, name, target);
      if (name === "session") {
        return sessionForRpcMode(value);
      }
      return typeof value === "function" ? value.bind(target) : value;
    },
  });
}

export const runPart = {
  name: "run",
  async prepare() {
    const agent = await import(PACKAGE_NAME);
    announceAppendedEntries(agent.SessionManager);
    promptWhenIdle(agent.AgentSession);
    sendEventsForDesktop(agent.AgentSession);
  },
  forRpcMode: runtimeForRpcMode,
};

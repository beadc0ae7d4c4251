// The parts of the runtime host beside its core, each in its own module. A part is an object
// with any of these members, all optional:
//   name                               for messages on standard error
//   prepare(config)                    before the coding agent is loaded (async allowed)
//   extensionFactories(config)         inline extensions handed to the agent's resource loader
//   serviceOptions(config, agent)      options merged into the agent's session services (async)
//   attach(runtime, config)            once the agent runtime exists, before RPC mode starts
//   forRpcMode(runtime)                the runtime as the RPC mode is given it, in place of the
//                                      one it was given (each part's in turn)
// The core calls them in the order listed here.

import { controlPart } from "./control.mjs";
import { bindingPart } from "./binding.mjs";
import { runPart } from "./run.mjs";
import { sessionTreePart } from "./session-tree.mjs";

export const hostParts = [controlPart, bindingPart, runPart, sessionTreePart];

// The provider sign-in helper: lists the coding agent's providers with their sign-in methods,
// signs a provider in (api key or OAuth), checks it and signs it out, with the package's own
// provider authentication. What it obtains is stored only through the program's credential
// methods on the control channel: nothing of a provider's secret is written to the agent folder.
//
// Standard input: one request line {"action": "catalog" | "login" | "check" | "logout",
// "authType": "api_key" | "oauth" | null, "providerId": string | null}; afterwards only answers
// {"type": "prompt_response", "id", "value"} or {"type": "prompt_response", "id", "cancelled": true}.
// Standard output: frames, one JSON line each: {"type": "prompt", "id": "provider-auth:...",
// "prompt"}, {"type": "notify", "event"}, and last exactly one {"type": "result", "result"} or
// {"type": "error", "message"}.
//
// The control channel (settings on the inherited descriptor of TARVEX_AGENT_CONTROL_FD) must be
// reachable: without it the helper ends with an error frame and changes nothing. The routes it
// may use are those of TARVEX_PROVIDER_ACCOUNT_MAP.

import { guardStdout } from "./host-output.mjs";

guardStdout();

import { randomUUID } from "node:crypto";
import { createInterface } from "node:readline";
import { connectControl } from "./control-client.mjs";
import { ControlCredentialStore } from "./control-credentials.mjs";
import { readControlSettings } from "./host-config.mjs";
import { preparePackageEnvironment } from "./package-environment.mjs";

const PACKAGE_NAME = "@earendil-works/pi-coding-agent";
const PROMPT_PREFIX = "provider-auth:";
const ACTIONS = new Set(["catalog", "login", "check", "logout"]);
const AUTH_TYPES = new Set(["api_key", "oauth"]);
const rawStdoutWrite = process.stdout.constructor.prototype.write;

function frame(value) {
  return new Promise((resolve) => rawStdoutWrite.call(process.stdout, `${JSON.stringify(value)}\n`, () => resolve()));
}

async function finish(value, exitCode) {
  await frame(value);
  process.exit(exitCode);
}

// Standard input: the request, then the answers to this run's prompts.
function readInput() {
  const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
  const waiting = new Map();
  let resolveRequest;
  let rejectRequest;
  const request = new Promise((resolve, reject) => {
    resolveRequest = resolve;
    rejectRequest = reject;
  });
  let first = true;
  lines.on("line", (line) => {
    let value;
    try {
      value = JSON.parse(line);
    } catch {
      value = undefined;
    }
    if (first) {
      first = false;
      if (value === undefined) {
        rejectRequest(new Error("provider auth request is not one JSON line"));
      } else {
        resolveRequest(value);
      }
      return;
    }
    const answer = value?.type === "prompt_response" ? waiting.get(value.id) : undefined;
    if (!answer) {
      return;
    }
    waiting.delete(value.id);
    if (value.cancelled === true) {
      answer.reject(new Error("provider authentication was cancelled"));
    } else if (typeof value.value === "string") {
      answer.resolve(value.value);
    } else {
      answer.reject(new Error("provider auth answer has no value"));
    }
  });
  lines.on("close", () => {
    rejectRequest(new Error("provider auth request is missing"));
    for (const answer of waiting.values()) {
      answer.reject(new Error("provider auth input closed"));
    }
    waiting.clear();
  });
  // The package's prompt, relayed to the user; its answer comes back on standard input.
  const interaction = {
    async prompt(prompt) {
      const id = `${PROMPT_PREFIX}${randomUUID()}`;
      const { signal, ...shown } = prompt ?? {};
      const answered = new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        signal?.addEventListener("abort", () => {
          waiting.delete(id);
          reject(signal.reason ?? new Error("provider auth prompt was aborted"));
        });
      });
      await frame({ type: "prompt", id, prompt: shown });
      return answered;
    },
    notify(event) {
      void frame({ type: "notify", event: event ?? null });
    },
  };
  return { request, interaction };
}

function checkRequest(request) {
  const valid =
    request !== null &&
    typeof request === "object" &&
    ACTIONS.has(request.action) &&
    (request.providerId === null || typeof request.providerId === "string") &&
    (request.action !== "login" || AUTH_TYPES.has(request.authType));
  if (!valid) {
    throw new Error("provider auth request has the wrong shape");
  }
  if (request.action !== "catalog" && typeof request.providerId !== "string") {
    throw new Error("provider auth request names no provider");
  }
}

function accountMap() {
  const text = process.env.TARVEX_PROVIDER_ACCOUNT_MAP ?? "{}";
  const map = JSON.parse(text);
  if (map === null || typeof map !== "object" || Array.isArray(map)) {
    throw new Error("TARVEX_PROVIDER_ACCOUNT_MAP has the wrong shape");
  }
  return map;
}

async function openControl() {
  try {
    return await connectControl(readControlSettings());
  } catch (error) {
    throw new Error(`provider auth control channel is unavailable: ${error?.message ?? error}`);
  }
}

function catalog(runtime) {
  return runtime.getProviders().map((provider) => {
    const methods = [];
    const { apiKey, oauth } = provider.auth ?? {};
    if (apiKey) {
      methods.push({ authType: "api_key", label: apiKey.name, interactive: typeof apiKey.login === "function" });
    }
    if (oauth) {
      methods.push({ authType: "oauth", label: oauth.loginLabel ?? oauth.name, interactive: typeof oauth.login === "function" });
    }
    return {
      providerId: provider.id,
      displayName: provider.name ?? provider.id,
      authMethods: methods,
      modelIds: runtime.getModels(provider.id).map((model) => model.id),
    };
  });
}

async function status(runtime, providerId) {
  const check = await runtime.checkAuth(providerId);
  return {
    providerId,
    authenticated: check !== undefined,
    authType: check?.type ?? null,
    source: check?.source ?? null,
  };
}

async function run({ request, interaction }) {
  const asked = await request;
  checkRequest(asked);
  const map = accountMap();
  const client = await openControl();
  const dataDir = process.env.TARVEX_AGENT_DATA_DIR;
  if (typeof dataDir !== "string" || dataDir === "") {
    throw new Error("TARVEX_AGENT_DATA_DIR is not set");
  }
  await preparePackageEnvironment({ dataDir });
  const agent = await import(PACKAGE_NAME);
  // Only the account's own route reaches the program; the managed route is not this helper's.
  const credentials = new ControlCredentialStore(client, map, { managedRoute: false });
  const runtime = await agent.ModelRuntime.create({ credentials });
  const providerId = asked.providerId;
  switch (asked.action) {
    case "catalog":
      return catalog(runtime);
    case "login":
      await runtime.login(providerId, asked.authType, interaction);
      return status(runtime, providerId);
    case "check":
      return status(runtime, providerId);
    case "logout":
      await runtime.logout(providerId);
      return status(runtime, providerId);
    default:
      throw new Error("provider auth request has the wrong shape");
  }
}

try {
  const result = await run(readInput());
  await finish({ type: "result", result }, 0);
} catch (error) {
  await finish({ type: "error", message: error instanceof Error ? error.message : String(error) }, 1);
}

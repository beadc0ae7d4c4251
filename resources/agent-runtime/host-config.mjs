// The runtime host's launch settings: read once from the TARVEX_* variables that the desktop
// program sets for its child, the control channel's endpoint and token from the pipe that
// TARVEX_AGENT_CONTROL_FD names, and the resource path lists (they grow with the user's skills
// past what exec takes) from the descriptor that TARVEX_AGENT_RESOURCE_PATHS_FD names; from
// nothing else. Every later part of the host takes its settings from the record returned here.

import { closeSync, readFileSync } from "node:fs";

const JSON_LIST_NAMES = {
  extensionPaths: "TARVEX_ADDITIONAL_EXTENSION_PATHS",
  skillPaths: "TARVEX_ADDITIONAL_SKILL_PATHS",
  promptPaths: "TARVEX_ADDITIONAL_PROMPT_PATHS",
  themePaths: "TARVEX_ADDITIONAL_THEME_PATHS",
};

const PERMISSION_MODES = new Set(["default", "auto_review", "full_access", "custom"]);

export class HostConfigError extends Error {}

function required(env, name) {
  const value = env[name];
  if (typeof value !== "string" || value.trim() === "") {
    throw new HostConfigError(`${name} is not set`);
  }
  return value;
}

function parseJson(env, name, check, fallback) {
  const text = env[name];
  if (text === undefined) {
    return fallback;
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new HostConfigError(`${name} is not valid JSON`);
  }
  if (!check(value)) {
    throw new HostConfigError(`${name} has the wrong shape`);
  }
  return value;
}

// A whole number of milliseconds above zero, or undefined when the variable is absent.
function parseMilliseconds(env, name) {
  const text = env[name];
  if (text === undefined) {
    return undefined;
  }
  const value = Number(text);
  if (!/^[0-9]+$/.test(text) || !Number.isSafeInteger(value) || value === 0) {
    throw new HostConfigError(`${name} is not a positive whole number`);
  }
  return value;
}

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const isStringList = (value) => Array.isArray(value) && value.every((item) => typeof item === "string");
const isStringMap = (value) => isObject(value) && Object.values(value).every((item) => typeof item === "string");

// The JSON text on the inherited descriptor that `name` names, read once to its end and closed.
function readHandedJson(env, name, what) {
  const text = required(env, name);
  if (!/^[0-9]+$/.test(text) || Number(text) < 3) {
    throw new HostConfigError(`${name} is not an inherited descriptor`);
  }
  const descriptor = Number(text);
  try {
    return JSON.parse(readFileSync(descriptor, "utf8"));
  } catch {
    throw new HostConfigError(`the ${what} could not be read`);
  } finally {
    try {
      closeSync(descriptor);
    } catch {
      // Already closed: nothing is held.
    }
  }
}

// The control channel's settings: JSON {"endpoint", "token"} on the inherited descriptor that
// TARVEX_AGENT_CONTROL_FD names. The token never passes through the environment, which /proc
// shows to every process of the user for the host's whole life.
export function readControlSettings(env = process.env) {
  return checkedControlSettings(readHandedJson(env, "TARVEX_AGENT_CONTROL_FD", "control settings"));
}

// The resource path lists: one JSON object on the inherited descriptor that
// TARVEX_AGENT_RESOURCE_PATHS_FD names, each list a JSON array of strings under its name; none
// without the variable, as an absent list always was.
function readResourcePaths(env) {
  if (env.TARVEX_AGENT_RESOURCE_PATHS_FD === undefined) {
    return {};
  }
  return readHandedJson(env, "TARVEX_AGENT_RESOURCE_PATHS_FD", "resource paths");
}

function checkedControlSettings(settings) {
  const filled = (value) => typeof value === "string" && value.trim() !== "";
  if (!isObject(settings) || !filled(settings.endpoint) || !filled(settings.token)) {
    throw new HostConfigError("the control settings have the wrong shape");
  }
  return { endpoint: settings.endpoint, token: settings.token };
}

// A spare host's data folder: of the TARVEX_* variables, all it is started with but its parent's pid.
export function readSpareDataDir(env = process.env) {
  return required(env, "TARVEX_AGENT_DATA_DIR");
}

// The line that makes a spare host one session's host: {"cwd", "env", "control",
// "resourcePaths"}, checked as far as the host uses it before readHostConfig checks the rest.
export function checkedHandover(handover) {
  if (!isObject(handover) || typeof handover.cwd !== "string" || !isObject(handover.env)) {
    throw new HostConfigError("the session's settings have the wrong shape");
  }
  return handover;
}

// `control` and `resourcePaths`: what came another way than the inherited descriptors (a spare
// host's handover).
export function readHostConfig(env = process.env, control = undefined, resourcePaths = undefined) {
  const permissionMode = env.TARVEX_PERMISSION_MODE ?? "default";
  if (!PERMISSION_MODES.has(permissionMode)) {
    throw new HostConfigError("TARVEX_PERMISSION_MODE is not a known mode");
  }
  const cwd = required(env, "TARVEX_AGENT_CWD");
  const dataDir = required(env, "TARVEX_AGENT_DATA_DIR");
  const { endpoint, token } = control === undefined ? readControlSettings(env) : checkedControlSettings(control);
  const config = {
    cwd,
    dataDir,
    controlEndpoint: endpoint,
    controlToken: token,
    responseLocale: env.TARVEX_RESPONSE_LOCALE ?? "en-US",
    permissionMode,
    providerAccountMap: parseJson(env, "TARVEX_PROVIDER_ACCOUNT_MAP", isStringMap, {}),
    providerConfigs: parseJson(env, "TARVEX_PROVIDER_CONFIGS", isObject, {}),
    managedProviderConfig: parseJson(env, "TARVEX_MANAGED_PROVIDER_CONFIG", () => true, undefined),
    providerStallMs: parseMilliseconds(env, "TARVEX_PROVIDER_STALL_MS"),
    sessionPath: env.TARVEX_AGENT_SESSION_PATH || undefined,
    parentPid: Number.parseInt(env.TARVEX_AGENT_PARENT_PID ?? "", 10) || undefined,
    docAi: {
      python: env.TARVEX_DOC_AI_PYTHON,
      pythonPath: env.TARVEX_DOC_AI_PYTHONPATH,
      module: env.TARVEX_DOC_AI_MODULE,
    },
  };
  const lists = control === undefined ? readResourcePaths(env) : resourcePaths;
  if (!isObject(lists)) {
    throw new HostConfigError("the resource paths have the wrong shape");
  }
  for (const [field, name] of Object.entries(JSON_LIST_NAMES)) {
    const list = lists[name] ?? [];
    if (!isStringList(list)) {
      throw new HostConfigError(`${name} has the wrong shape`);
    }
    config[field] = list;
  }
  return config;
}

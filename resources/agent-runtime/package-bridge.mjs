// The package bridge: lists, installs, updates, removes, enables and disables the coding agent's
// packages with the package's own package manager, in the agent folder the runtime host uses,
// so that what is installed here is what the next runtime process loads.
//
// Standard input: one JSON request line {"schemaVersion": 1, "agentDir", "cwd", "request":
// {"action", "source"?, "scope"?, "enabled"?}}; "agentDir" is the agent runtime's data folder.
// Standard output: exactly one JSON result line {"ok", "packages" | "package", "error"?}; the
// exit code is 0 exactly when "ok" is true. Standard error carries diagnostics only.
//
// The control channel (settings on the inherited descriptor of TARVEX_AGENT_CONTROL_FD) must
// be reachable: without it the bridge ends with "control_unavailable" and changes nothing.

import { guardStdout } from "./host-output.mjs";

guardStdout();

import { isAbsolute, resolve } from "node:path";
import { connectControl } from "./control-client.mjs";
import { readControlSettings } from "./host-config.mjs";
import { preparePackageEnvironment } from "./package-environment.mjs";

const PACKAGE_NAME = "@earendil-works/pi-coding-agent";
const ACTIONS = new Set(["list", "install", "update", "remove", "set_enabled"]);
const SCOPES = new Set(["user", "project"]);
const rawStdoutWrite = process.stdout.constructor.prototype.write;

class BridgeError extends Error {
  constructor(code, message) {
    super(message ?? code);
    this.code = code;
  }
}

function answer(result, exitCode) {
  rawStdoutWrite.call(process.stdout, `${JSON.stringify(result)}\n`, () => process.exit(exitCode));
}

async function readRequest() {
  const chunks = [];
  for await (const chunk of process.stdin) {
    chunks.push(chunk);
  }
  const text = Buffer.concat(chunks).toString("utf8");
  let envelope;
  try {
    envelope = JSON.parse(text.endsWith("\n") ? text.slice(0, -1) : text);
  } catch {
    throw new BridgeError("invalid_request", "request is not one JSON line");
  }
  const request = envelope?.request;
  const valid =
    envelope !== null &&
    typeof envelope === "object" &&
    envelope.schemaVersion === 1 &&
    typeof envelope.agentDir === "string" &&
    isAbsolute(envelope.agentDir) &&
    typeof envelope.cwd === "string" &&
    isAbsolute(envelope.cwd) &&
    request !== null &&
    typeof request === "object" &&
    ACTIONS.has(request.action) &&
    (request.scope === undefined || SCOPES.has(request.scope)) &&
    (request.source === undefined || (typeof request.source === "string" && request.source !== "")) &&
    (request.action === "list" || request.action === "update" || typeof request.source === "string") &&
    (request.action !== "set_enabled" || typeof request.enabled === "boolean");
  if (!valid) {
    throw new BridgeError("invalid_request", "request has the wrong shape");
  }
  return envelope;
}

async function reachControl() {
  try {
    const client = await connectControl(readControlSettings());
    client.close();
  } catch (error) {
    throw new BridgeError("control_unavailable", error instanceof Error ? error.message : String(error));
  }
}

const entrySource = (entry) => (typeof entry === "string" ? entry : entry?.source);
// A disabled package stays configured but loads nothing: no automatic resources, no patterns.
const isDisabled = (entry) =>
  typeof entry === "object" &&
  entry !== null &&
  entry.autoload === false &&
  !["extensions", "skills", "prompts", "themes"].some((kind) => Array.isArray(entry[kind]) && entry[kind].length > 0);

function scopePackages(settingsManager, scope) {
  const settings = scope === "project" ? settingsManager.getProjectSettings() : settingsManager.getGlobalSettings();
  return [...(settings.packages ?? [])];
}

function writeScopePackages(settingsManager, scope, packages) {
  if (scope === "project") {
    settingsManager.setProjectPackages(packages);
  } else {
    settingsManager.setPackages(packages);
  }
}

function describe(settingsManager, packageManager, configured) {
  const entry = scopePackages(settingsManager, configured.scope).find(
    (item) => entrySource(item) === configured.source,
  );
  // A local folder is stored relative to its settings file; the user named it by its path.
  const source =
    configured.source.startsWith(".") && typeof configured.installedPath === "string"
      ? configured.installedPath
      : configured.source;
  const record = {
    id: `${configured.scope}:${source}`,
    source,
    scope: configured.scope,
    enabled: !isDisabled(entry),
    filtered: configured.filtered === true,
  };
  if (typeof configured.installedPath === "string") {
    record.installedPath = configured.installedPath;
  }
  return record;
}

// The configured package the source names in the scope: by its stored text, or for a local
// folder (stored relative to the settings file) by the folder it resolves to.
function findConfigured(packageManager, cwd, scope, source) {
  const folder = resolve(cwd, source);
  return packageManager
    .listConfiguredPackages()
    .find((item) => item.scope === scope && (item.source === source || item.installedPath === folder));
}

async function run(envelope) {
  await reachControl();
  const { agentDir } = await preparePackageEnvironment({ dataDir: envelope.agentDir });
  const agent = await import(PACKAGE_NAME);
  const cwd = envelope.cwd;
  const request = envelope.request;
  // The program asked for this operation on the user's word (an install needs the user's
  // explicit trust), so the project's own package settings are read and written.
  const settingsManager = agent.SettingsManager.create(cwd, agentDir, { projectTrusted: true });
  const packageManager = new agent.DefaultPackageManager({ cwd, agentDir, settingsManager });
  const local = request.scope === "project";
  const found = (scope, source) => {
    const configured = findConfigured(packageManager, cwd, scope, source);
    if (!configured) {
      throw new BridgeError("package_not_found", `no ${scope} package ${source}`);
    }
    return describe(settingsManager, packageManager, configured);
  };

  switch (request.action) {
    case "list": {
      const packages = packageManager
        .listConfiguredPackages()
        .filter((item) => request.scope === undefined || item.scope === request.scope)
        .map((item) => describe(settingsManager, packageManager, item));
      return { ok: true, packages };
    }
    case "install":
      await packageManager.installAndPersist(request.source, { local });
      await settingsManager.flush?.();
      return { ok: true, package: found(request.scope, request.source) };
    case "update": {
      await packageManager.update(request.source);
      if (request.source === undefined) {
        return { ok: true, package: null };
      }
      const scope = request.scope ?? "user";
      return { ok: true, package: found(scope, request.source) };
    }
    case "remove": {
      const removed = await packageManager.removeAndPersist(request.source, { local });
      await settingsManager.flush?.();
      if (!removed) {
        throw new BridgeError("package_not_found", `no ${request.scope} package ${request.source}`);
      }
      return { ok: true };
    }
    case "set_enabled": {
      const configured = findConfigured(packageManager, cwd, request.scope, request.source);
      if (!configured) {
        throw new BridgeError("package_not_found", `no ${request.scope} package ${request.source}`);
      }
      const packages = scopePackages(settingsManager, request.scope).map((entry) => {
        if (entrySource(entry) !== configured.source) {
          return entry;
        }
        return request.enabled ? configured.source : { source: configured.source, autoload: false };
      });
      writeScopePackages(settingsManager, request.scope, packages);
      await settingsManager.flush?.();
      return { ok: true, package: found(request.scope, request.source) };
    }
    default:
      throw new BridgeError("invalid_request");
  }
}

try {
  answer(await run(await readRequest()), 0);
} catch (error) {
  const code = error instanceof BridgeError ? error.code : "package_operation_failed";
  process.stderr.write(`${error instanceof Error ? error.message : String(error)}\n`);
  answer({ ok: false, error: { code } }, 1);
}

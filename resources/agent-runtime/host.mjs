// The runtime host of Tarvex's agent runs: one Node process that runs the coding-agent package
// in-process in its RPC mode. The desktop program starts it as `node host.mjs` with its working
// directory and TARVEX_* variables set (nothing else of the user's environment but a short
// allow-list), writes commands to standard input and reads replies and events, one JSON line
// each, from standard output. Standard error carries diagnostics only.
//
// `node host.mjs --spare` starts a host ahead of its session, which takes its settings later from
// the first line of standard input (becomeSessionHost below).
//
// `node host.mjs --doctor` checks the installation instead: exit code 0 when Node is recent
// enough and the bundled package loads and reports the pinned version, else 1 with one line on
// standard error.
//
// The agent's own directory (settings, models, session files) lives under
// TARVEX_AGENT_DATA_DIR, never in the user's home: no configuration, key or package of a Pi the
// user installed for themselves is loaded. Start-up network traffic of the package (catalogue
// refresh, version check, tool downloads, install telemetry) is switched off.

import { guardStdout, handToRpcMode } from "./host-output.mjs";

guardStdout();

const PACKAGE_NAME = "@earendil-works/pi-coding-agent";
const PINNED_VERSION = "0.82.1";
const MINIMUM_NODE = [22, 19, 0];

function nodeIsRecentEnough(version = process.versions.node) {
  const parts = version.split(".").map((part) => Number.parseInt(part, 10));
  for (let i = 0; i < MINIMUM_NODE.length; i += 1) {
    if ((parts[i] ?? 0) !== MINIMUM_NODE[i]) {
      return (parts[i] ?? 0) > MINIMUM_NODE[i];
    }
  }
  return true;
}

function fail(message) {
  process.stderr.write(`${message}\n`, () => process.exit(1));
}

async function doctor() {
  if (!nodeIsRecentEnough()) {
    fail(`agent runtime host needs Node ${MINIMUM_NODE.join(".")} or later, found ${process.versions.node}`);
    return;
  }
  let agent;
  try {
    agent = await import(PACKAGE_NAME);
  } catch (error) {
    fail(`agent runtime package does not load: ${error?.message ?? error}`);
    return;
  }
  if (agent.VERSION !== PINNED_VERSION) {
    fail(`agent runtime package reports ${agent.VERSION}, expected ${PINNED_VERSION}`);
    return;
  }
  process.exit(0);
}

// The line that makes a spare host one session's host, read from standard input byte by byte
// up to its newline: what follows it stays in the stream for the RPC mode.
function readHandover() {
  const input = process.stdin;
  return new Promise((resolve, reject) => {
    let pending = Buffer.alloc(0);
    const finish = (outcome) => {
      input.off("readable", onReadable);
      input.off("end", onEnd);
      outcome();
    };
    const onEnd = () => finish(() => reject(new Error("standard input ended before the session's settings")));
    const onReadable = () => {
      let chunk;
      while ((chunk = input.read()) !== null) {
        pending = Buffer.concat([pending, chunk]);
        const newline = pending.indexOf(0x0a);
        if (newline < 0) {
          continue;
        }
        const rest = pending.subarray(newline + 1);
        if (rest.length > 0) {
          input.unshift(rest);
        }
        finish(() => {
          try {
            resolve(JSON.parse(pending.subarray(0, newline).toString("utf8")));
          } catch {
            reject(new Error("the session's settings are not valid JSON"));
          }
        });
        return;
      }
    };
    input.on("readable", onReadable);
    input.on("end", onEnd);
  });
}

// A spare host (`--spare`) is started before a session asks for one, with only what every host
// of the program shares (the data directory): it loads the coding agent, which is most of a
// start, then waits for {"cwd", "env", "control", "resourcePaths"} on standard input, which stand
// for the working directory, the TARVEX_* variables and the two descriptors of a direct start.
async function becomeSessionHost(hostConfig, preparePackageEnvironment) {
  const environment = await preparePackageEnvironment({ dataDir: hostConfig.readSpareDataDir() });
  await import(PACKAGE_NAME);
  const handover = hostConfig.checkedHandover(await readHandover());
  process.chdir(handover.cwd);
  for (const [name, value] of Object.entries(handover.env)) {
    if (name.startsWith("TARVEX_") && typeof value === "string") {
      process.env[name] = value;
    }
  }
  return { config: hostConfig.readHostConfig(process.env, handover.control, handover.resourcePaths), ...environment };
}

async function serve() {
  const hostConfig = await import("./host-config.mjs");
  const { hostParts } = await import("./host-parts.mjs");
  const { preparePackageEnvironment } = await import("./package-environment.mjs");
  let config;
  let agentDir;
  let sessionDir;
  if (process.argv.includes("--spare")) {
    ({ config, agentDir, sessionDir } = await becomeSessionHost(hostConfig, preparePackageEnvironment));
  } else {
    config = hostConfig.readHostConfig();
    ({ agentDir, sessionDir } = await preparePackageEnvironment(config));
  }
  for (const part of hostParts) {
    await part.prepare?.(config);
  }
  const agent = await import(PACKAGE_NAME);
  const extensionFactories = hostParts.flatMap((part) => part.extensionFactories?.(config) ?? []);
  const serviceOptions = {};
  for (const part of hostParts) {
    Object.assign(serviceOptions, await part.serviceOptions?.(config, agent));
  }

  const createRuntime = async ({ cwd, agentDir: runtimeAgentDir, sessionManager, sessionStartEvent }) => {
    const settingsManager = agent.SettingsManager.create(cwd, runtimeAgentDir);
    const services = await agent.createAgentSessionServices({
      ...serviceOptions,
      cwd,
      agentDir: runtimeAgentDir,
      settingsManager,
      resourceLoaderOptions: {
        additionalExtensionPaths: config.extensionPaths,
        additionalSkillPaths: config.skillPaths,
        additionalPromptTemplatePaths: config.promptPaths,
        additionalThemePaths: config.themePaths,
        extensionFactories,
      },
    });
    const created = await agent.createAgentSessionFromServices({ services, sessionManager, sessionStartEvent });
    return { ...created, services, diagnostics: services.diagnostics };
  };

  // A session file given by the desktop program is resumed; otherwise a new one is started.
  const sessionManager = config.sessionPath
    ? agent.SessionManager.open(config.sessionPath, sessionDir)
    : agent.SessionManager.create(config.cwd, sessionDir);
  const runtime = await agent.createAgentSessionRuntime(createRuntime, {
    cwd: sessionManager.getCwd(),
    agentDir,
    sessionManager,
  });
  for (const diagnostic of runtime.diagnostics ?? []) {
    process.stderr.write(`agent runtime ${diagnostic.type}: ${diagnostic.message}\n`);
  }
  for (const part of hostParts) {
    await part.attach?.(runtime, config);
  }
  // Written soon after the host answers, off the path to readiness: Node writes it at a normal
  // exit only, and a host that is killed would never keep it.
  const { flushCompileCache } = await import("node:module");
  setTimeout(flushCompileCache, 2000).unref();
  let served = runtime;
  for (const part of hostParts) {
    served = part.forRpcMode?.(served) ?? served;
  }
  handToRpcMode();
  await agent.runRpcMode(served);
}

const main = process.argv.includes("--doctor") ? doctor : serve;
main().catch((error) => fail(`agent runtime host failed: ${error?.message ?? error}`));

// The coding-agent package's environment under the agent runtime's data folder: its own
// directory, the session folder and the compile cache, private to the user. Shared by the runtime
// host and the migration bridge, so a session the bridge writes is one the host can resume. The
// host is given a compile cache in the program's cache folder (NODE_COMPILE_CACHE), which Node
// took at its start, and a folder there for the extensions it compiles; the others keep theirs in
// the data folder.

import { join } from "node:path";
import { mkdir } from "node:fs/promises";
import { enableCompileCache, registerHooks } from "node:module";

const COMPILER_ENTRIES = new Set(["jiti", "jiti/static"]);
const COMPILER_WRAPPER = new URL("./jiti-cache.mjs", import.meta.url).href;

// The coding agent compiles extensions with jiti, which keeps what it compiled in the temporary
// folder and takes no setting for another: its entry is resolved to a wrapper that passes the
// program's folder, the wrapper's own import of the entry excepted.
function keepExtensionCacheIn(folder) {
  registerHooks({
    resolve(specifier, context, nextResolve) {
      const resolved = nextResolve(specifier, context);
      // An import only: the wrapper is a module, which a require of the compiler could not load.
      const imported = context.conditions?.includes("import");
      if (!COMPILER_ENTRIES.has(specifier) || !imported || context.parentURL?.startsWith(COMPILER_WRAPPER)) {
        return resolved;
      }
      return { url: `${COMPILER_WRAPPER}?entry=${encodeURIComponent(resolved.url)}`, format: "module", shortCircuit: true };
    },
  });
  return mkdir(folder, { recursive: true, mode: 0o700 });
}

// The package reads these when its modules load, so they are set before the import.
export async function preparePackageEnvironment(config) {
  const agentDir = join(config.dataDir, "pi-agent");
  const sessionDir = join(config.dataDir, "sessions");
  const compileCacheDir = process.env.NODE_COMPILE_CACHE || join(config.dataDir, "compile-cache");
  await mkdir(agentDir, { recursive: true, mode: 0o700 });
  await mkdir(sessionDir, { recursive: true, mode: 0o700 });
  await mkdir(compileCacheDir, { recursive: true, mode: 0o700 });
  // Compiling the package's thousands of modules is a large part of a start; later starts take
  // the compiled code from the data directory instead.
  enableCompileCache(compileCacheDir);
  if (process.env.TARVEX_AGENT_JITI_CACHE) {
    await keepExtensionCacheIn(process.env.TARVEX_AGENT_JITI_CACHE);
  }
  process.env.PI_CODING_AGENT_DIR = agentDir;
  process.env.PI_CODING_AGENT_SESSION_DIR = sessionDir;
  process.env.PI_OFFLINE = "1";
  process.env.PI_SKIP_VERSION_CHECK = "1";
  process.env.PI_TELEMETRY = "0";
  return { agentDir, sessionDir };
}

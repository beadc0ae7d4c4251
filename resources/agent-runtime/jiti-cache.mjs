// The extension loader's compiler, with its compiled files kept in the folder the program gives
// the host (TARVEX_AGENT_JITI_CACHE) instead of the user's temporary folder. The loader resolves
// to this module in place of the compiler's own entry (keepExtensionCacheIn below), which is
// named in this module's address.

const entry = new URL(import.meta.url).searchParams.get("entry");
const compiler = await import(entry);

export function createJiti(id, options = {}) {
  const folder = process.env.TARVEX_AGENT_JITI_CACHE;
  return compiler.createJiti(id, folder && options.fsCache === undefined ? { ...options, fsCache: folder } : options);
}

export default createJiti;

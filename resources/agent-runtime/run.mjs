// Run side of the runtime host: frames the desktop program's run projection reads beside the
// agent's own events (session entries as they are appended).
export const runPart = { name: "run" };

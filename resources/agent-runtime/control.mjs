// Control side of the runtime host: the connection to the desktop program's control endpoint
// (TARVEX_AGENT_CONTROL_ENDPOINT, TARVEX_AGENT_CONTROL_TOKEN). Host tools, approvals and
// credentials arrive through it.
export const controlPart = { name: "control" };

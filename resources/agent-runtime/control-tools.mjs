// The program's host tools as the coding agent's tools, and its project-trust question. A tool
// runs through "tool.call"; when the program asks for the user's approval, the user is asked
// here, the answer is reported with "tool.approvalDecision", and an approved call is repeated.

import { ControlError } from "./control-client.mjs";

const TRUST = "Trust this folder";
const DO_NOT_TRUST = "Do not trust";

function callParams(entry, callId, args, approvalGranted) {
  return {
    name: entry.name,
    callId,
    capabilityId: entry.capabilityId,
    schemaHash: entry.schemaHash,
    approvalGranted,
    arguments: args ?? {},
  };
}

async function askApproval(entry, ctx) {
  if (!ctx?.hasUI || typeof ctx.ui?.confirm !== "function") {
    return false;
  }
  return (await ctx.ui.confirm(`Allow the tool ${entry.name}?`, entry.description ?? "")) === true;
}

export function hostToolDefinition(client, entry) {
  return {
    name: entry.name,
    label: entry.name,
    description: entry.description,
    ...(entry.promptSnippet ? { promptSnippet: entry.promptSnippet } : {}),
    ...(entry.promptGuidelines ? { promptGuidelines: entry.promptGuidelines } : {}),
    parameters: entry.inputSchema,
    async execute(toolCallId, params, signal, _onUpdate, ctx) {
      const onAbort = () => client.request("tool.cancel", { callId: toolCallId }).catch(() => {});
      signal?.addEventListener("abort", onAbort, { once: true });
      try {
        let reply;
        try {
          reply = await client.request("tool.call", callParams(entry, toolCallId, params, false));
        } catch (error) {
          if (!(error instanceof ControlError) || error.code !== "forbidden") {
            throw error;
          }
          const approved = await askApproval(entry, ctx);
          await client.request("tool.approvalDecision", {
            name: entry.name,
            callId: toolCallId,
            capabilityId: entry.capabilityId,
            schemaHash: entry.schemaHash,
            approved,
          });
          if (!approved) {
            throw new Error(`the tool ${entry.name} was not approved`);
          }
          reply = await client.request("tool.call", callParams(entry, toolCallId, params, true));
        }
        const result = reply?.result ?? {};
        if (result.isError) {
          const text = (result.content ?? []).map((item) => item.text ?? "").join("\n");
          throw new Error(text || `the tool ${entry.name} failed`);
        }
        return { content: result.content ?? [], details: result.details };
      } finally {
        signal?.removeEventListener("abort", onAbort);
      }
    },
  };
}

// The available host tools of the program's catalog, as tool definitions.
export async function hostToolDefinitions(client) {
  const { tools } = await client.request("tool.list");
  return tools.filter((entry) => entry.availability === "available").map((entry) => hostToolDefinition(client, entry));
}

// The agent's project-trust question, shown by the program.
export function projectTrustHandler(client) {
  return async (event) => {
    const answer = await client.request("project_trust.ui", {
      cwd: event.cwd,
      uiMethod: "select",
      title: "Trust the project folder?",
      options: [TRUST, DO_NOT_TRUST],
      message: event.cwd,
    });
    if (answer.cancelled) {
      return { trusted: "undecided" };
    }
    return { trusted: answer.value === TRUST ? "yes" : "no" };
  };
}

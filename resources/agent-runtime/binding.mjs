// Binding side of the runtime host: the providers the desktop program chose for this launch are
// registered with the coding agent, so that its "set_model" finds the session's model:
//   TARVEX_MANAGED_PROVIDER_CONFIG   the managed gateway ("tarvex"), for a managed route;
//   TARVEX_PROVIDER_CONFIGS          OpenAI-compatible providers of the user's accounts.
// No key is written here or anywhere on disk: the agent asks its credential store, which reads
// each provider of TARVEX_PROVIDER_ACCOUNT_MAP over the control channel (control.mjs).
// The response locale and the permission mode reach the agent's instructions on every turn.
// Requests to these providers keep the program's stall limit (provider-requests.mjs).

import { limitProviderStalls } from "./provider-requests.mjs";

export const MANAGED_PROVIDER_ID = "tarvex";
// Both provider kinds speak the OpenAI chat-completions protocol.
const PROVIDER_API = "openai-completions";

const LANGUAGE_OF_LOCALE = { "zh-CN": "Simplified Chinese", "en-US": "English" };

const PERMISSION_NOTES = {
  default: "Ask before running commands or changing files.",
  auto_review: "Changes are reviewed automatically; keep them small and explain each one.",
  full_access: "You may run commands and change files in the working directory without asking.",
  custom: "Follow the permission rules the host applies to each tool call.",
};

// The provider registrations of a launch, in a fixed order: the managed gateway first, then the
// account providers by id.
export function providerRegistrations(config) {
  const registrations = [];
  if (config.managedProviderConfig) {
    registrations.push([MANAGED_PROVIDER_ID, { api: PROVIDER_API, ...config.managedProviderConfig }]);
  }
  for (const id of Object.keys(config.providerConfigs ?? {}).sort()) {
    registrations.push([id, { api: PROVIDER_API, ...config.providerConfigs[id] }]);
  }
  return registrations;
}

// The instructions added to the system prompt for the locale and the permission mode.
export function sessionInstructions(config) {
  const lines = [];
  const language = LANGUAGE_OF_LOCALE[config.responseLocale];
  if (language) {
    lines.push(`Answer the user in ${language} unless they ask for another language.`);
  }
  const note = PERMISSION_NOTES[config.permissionMode];
  if (note) {
    lines.push(`Permission mode "${config.permissionMode}": ${note}`);
  }
  return lines.join("\n");
}

export const bindingPart = {
  name: "binding",
  prepare(config) {
    const baseUrls = providerRegistrations(config).map(([, provider]) => provider.baseUrl);
    limitProviderStalls({ baseUrls, stallMs: config.providerStallMs });
  },
  extensionFactories(config) {
    const registrations = providerRegistrations(config);
    const instructions = sessionInstructions(config);
    return [
      (pi) => {
        for (const [id, provider] of registrations) {
          pi.registerProvider(id, provider);
        }
        if (instructions) {
          pi.on("before_agent_start", async (event) => ({ systemPrompt: `${event.systemPrompt}\n\n${instructions}` }));
        }
      },
    ];
  },
};

// Control side of the runtime host: the connection to the desktop program's control endpoint,
// whose endpoint and token the host read once from an inherited pipe (host-config.mjs). Host
// tools, approvals and credentials arrive through it. Neither is in the environment, so the
// agent's extensions and tools, and their children, cannot find them there.

import { connectControl } from "./control-client.mjs";
import { ControlCredentialStore } from "./control-credentials.mjs";
import { hostToolDefinitions, projectTrustHandler } from "./control-tools.mjs";

export { readControlSettings } from "./host-config.mjs";

// The connected control side: the client, the agent's credential store, the host tools and
// the extension that registers them and answers the project-trust question.
export async function startControl({ endpoint, token, providerAccountMap = {} }) {
  const client = await connectControl({ endpoint, token });
  const credentials = new ControlCredentialStore(client, providerAccountMap);
  const tools = await hostToolDefinitions(client);
  const extension = (pi) => {
    for (const tool of tools) {
      pi.registerTool(tool);
    }
    pi.on("project_trust", projectTrustHandler(client));
  };
  return { client, credentials, tools, extension };
}

let control;

export const controlPart = {
  name: "control",
  async prepare(config) {
    try {
      control = await startControl({
        endpoint: config.controlEndpoint,
        token: config.controlToken,
        providerAccountMap: config.providerAccountMap,
      });
    } catch (error) {
      // Without the channel the agent has no host tools and no stored credentials; it still
      // answers, and the program sees why on standard error.
      process.stderr.write(`agent runtime host: control channel unavailable: ${error?.message ?? error}\n`);
      control = undefined;
    }
    delete config.controlToken;
  },
  // The agent keeps its credentials in this store (or, without the channel, in memory) and
  // never in its auth file.
  async serviceOptions(_config, agent) {
    const credentials = control?.credentials ?? new ControlCredentialStore(null);
    return { modelRuntime: await agent.ModelRuntime.create({ credentials }) };
  },
  extensionFactories() {
    return control ? [control.extension] : [];
  },
};

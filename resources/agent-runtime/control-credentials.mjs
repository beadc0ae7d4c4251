// The credential store the coding agent uses, kept in memory and backed by the program's
// "credential." methods: nothing of a provider's secret is written to the agent's own files.
// Each provider of the launch's account map is one route; the program's managed provider is
// the host-managed route. A provider outside the map is kept in memory for this run only, and
// so is every provider of a store made without a client (a host whose channel is down).

export const MANAGED_PROVIDER_ID = "tarvex";
export const MANAGED_ACCOUNT_ID = "__tarvex_managed__";

const sameCredential = (a, b) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

export class ControlCredentialStore {
  #client;
  #routes = new Map();
  #local = new Map();

  // `managedRoute` false leaves the host-managed route out, for a helper whose channel serves
  // only its account map.
  constructor(client, providerAccountMap = {}, { managedRoute = true } = {}) {
    this.#client = client;
    if (!client) {
      return;
    }
    for (const [providerId, accountId] of Object.entries(providerAccountMap)) {
      this.#routes.set(providerId, accountId);
    }
    if (managedRoute && !this.#routes.has(MANAGED_PROVIDER_ID)) {
      this.#routes.set(MANAGED_PROVIDER_ID, MANAGED_ACCOUNT_ID);
    }
  }

  #route(providerId) {
    const accountId = this.#routes.get(providerId);
    return accountId === undefined ? undefined : { providerId, accountId };
  }

  async read(providerId) {
    const route = this.#route(providerId);
    if (!route) {
      return this.#local.get(providerId);
    }
    const { credential } = await this.#client.request("credential.read", route);
    return credential ?? undefined;
  }

  async list() {
    const local = [...this.#local].map(([providerId, credential]) => ({ providerId, type: credential.type }));
    // No route of the program's: nothing to ask it.
    if (!this.#client || this.#routes.size === 0) {
      return local;
    }
    const routes = [...this.#routes].map(([providerId, accountId]) => ({ providerId, accountId }));
    const { credentials } = await this.#client.request("credential.list", { routes });
    return [...credentials, ...local];
  }

  // Read, change and write back under the program's lease, so that no other process of the
  // program changes or removes the credential meanwhile.
  async modify(providerId, change) {
    const route = this.#route(providerId);
    if (!route) {
      const next = await change(this.#local.get(providerId));
      if (next === undefined) {
        this.#local.delete(providerId);
      } else {
        this.#local.set(providerId, next);
      }
      return next;
    }
    const { credential, leaseId } = await this.#client.request("credential.modify.begin", route);
    let next;
    try {
      next = await change(credential ?? undefined);
    } catch (error) {
      await this.#client.request("credential.modify.abort", { leaseId, ...route }).catch(() => {});
      throw error;
    }
    if (next === undefined) {
      await this.#client.request("credential.modify.abort", { leaseId, ...route });
      if (credential) {
        await this.#client.request("credential.delete", route);
      }
      return undefined;
    }
    const changed = !sameCredential(next, credential);
    const committed = await this.#client.request("credential.modify.commit", {
      ...route,
      leaseId,
      changed,
      ...(changed ? { credential: next } : {}),
    });
    return committed.credential ?? undefined;
  }

  async delete(providerId) {
    const route = this.#route(providerId);
    if (!route) {
      this.#local.delete(providerId);
      return;
    }
    await this.#client.request("credential.delete", route);
  }
}

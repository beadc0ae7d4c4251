// Binding side of the runtime host: provider registration from TARVEX_PROVIDER_CONFIGS,
// TARVEX_PROVIDER_ACCOUNT_MAP and TARVEX_MANAGED_PROVIDER_CONFIG, and the model choice.
export const bindingPart = { name: "binding" };

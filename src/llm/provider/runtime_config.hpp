#pragma once
// What the agent runtime needs of a provider account besides its key: the settings its provider
// libraries read from environment variables, and the credential record of cloud-credential kinds.

#include <nlohmann/json_fwd.hpp>

#include "llm/provider/account.hpp"

namespace tarvex::llm::provider {

// Variables that have a value, by name. A secret value of a key hides the configuration's.
[[nodiscard]] StringMap map_provider_config_env(ProviderAccount const& account, StringMap const& secret_values);
// {"env"?, "key"?, "type": "api_key"}, members in ascending key order.
[[nodiscard]] nlohmann::json build_runtime_provider_config(ProviderAccount const& account,
                                                           StringMap const& secret_values);

} // namespace tarvex::llm::provider

#pragma once
// What the runtime is told about providers it does not know by itself: the managed gateway's
// provider definition and the custom provider configuration of OpenAI-compatible accounts.
// Pure builders; objects are written with their members in byte order of the keys.

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/provider/account.hpp"

#include <optional>
#include <string_view>

namespace tarvex::agent_runtime {

// The managed provider definition: name "Tarvex", baseUrl (the proxy URL without its trailing
// "/" plus "/v1"), authHeader, the session and client-surface headers and the one model entry.
[[nodiscard]] nlohmann::json build_pi_model_definition(std::string_view tarvex_proxy_url,
                                                       std::string_view chat_session_id,
                                                       std::string_view model_id);
// The one model entry of a custom provider configuration.
[[nodiscard]] nlohmann::json build_runtime_model_entry(std::string_view model_id);

// Cohere's OpenAI-compatible base, used whatever the account says.
inline constexpr std::string_view cohere_compatibility_base_url = "https://api.cohere.ai/compatibility/v1";

// For ollama, cohere, lm_studio and openai_compatible accounts: {name, baseUrl, api, authHeader,
// models}; none for every other provider. A missing "baseUrl" (not cohere) is invalidInput
// "Provider base URL is missing".
[[nodiscard]] Result<std::optional<nlohmann::json>>
custom_provider_config_of_account(llm::provider::ProviderAccount const& account, std::string_view model_id);

} // namespace tarvex::agent_runtime

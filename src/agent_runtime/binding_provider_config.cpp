#include "agent_runtime/binding_provider_config.hpp"

namespace tarvex::agent_runtime {
namespace {

using json = nlohmann::json;

json zero_cost() { return json{{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}; }

std::string_view without_trailing_slashes(std::string_view text)
{
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

} // namespace

json build_pi_model_definition(std::string_view tarvex_proxy_url, std::string_view chat_session_id,
                               std::string_view model_id)
{
    // A proxy URL that already ends in "/v1" gets a second one: the setting names the service
    // root, and the gateway lives below it.
    json model{
        {"id", model_id},
        {"name", model_id},
        {"reasoning", true},
        {"input", json::array({"text", "image"})},
        {"cost", zero_cost()},
        {"contextWindow", 1000000},
        {"maxTokens", 384000},
        {"compat",
         {{"supportsStore", false},
          {"supportsDeveloperRole", false},
          {"supportsReasoningEffort", true},
          {"maxTokensField", "max_tokens"},
          {"requiresReasoningContentOnAssistantMessages", true},
          {"thinkingFormat", "deepseek"}}},
        {"thinkingLevelMap",
         {{"off", "disabled"},
          {"minimal", "high"},
          {"low", "high"},
          {"medium", "high"},
          {"high", "high"},
          {"xhigh", "max"},
          {"max", "max"}}},
    };
    return json{
        {"name", "Tarvex"},
        {"baseUrl", std::string(without_trailing_slashes(tarvex_proxy_url)) + "/v1"},
        {"authHeader", true},
        {"headers", {{"x-tarvex-session-id", chat_session_id}, {"x-tarvex-client-surface", "agent_runtime"}}},
        {"models", json::array({std::move(model)})},
    };
}

json build_runtime_model_entry(std::string_view model_id)
{
    return json{
        {"id", model_id},
        {"name", model_id},
        {"api", "openai-completions"},
        {"reasoning", false},
        {"input", json::array({"text", "image"})},
        {"cost", zero_cost()},
        {"contextWindow", 128000},
        {"maxTokens", 16384},
    };
}

Result<std::optional<json>> custom_provider_config_of_account(llm::provider::ProviderAccount const& account,
                                                              std::string_view model_id)
{
    auto const& provider = account.provider_id;
    if (provider != "ollama" && provider != "cohere" && provider != "lm_studio" && provider != "openai_compatible")
        return std::optional<json>();
    std::string base_url;
    if (provider == "cohere") {
        base_url = cohere_compatibility_base_url;
    } else {
        auto configured = account.non_secret_config.find("baseUrl");
        if (configured == account.non_secret_config.end())
            return std::unexpected(AppError::invalid_input("Provider base URL is missing"));
        base_url = configured->second;
    }
    if (provider == "ollama") {
        // Ollama serves its OpenAI-compatible API below "/v1"; a base that already names it is
        // kept exactly as the account gave it.
        auto trimmed = without_trailing_slashes(base_url);
        if (!trimmed.ends_with("/v1"))
            base_url = std::string(trimmed) + "/v1";
    }
    return std::optional<json>(json{
        {"name", account.display_name},
        {"baseUrl", base_url},
        {"api", "openai-completions"},
        {"authHeader", account.auth_kind != "none"},
        {"models", json::array({build_runtime_model_entry(model_id)})},
    });
}

} // namespace tarvex::agent_runtime

#include "llm/provider/runtime_config.hpp"

#include <array>
#include <span>
#include <string_view>

#include "core/json.hpp"
#include "core/text.hpp"

namespace tarvex::llm::provider {

namespace {

struct EnvRow {
    std::string_view key;
    std::string_view variable;
};

constexpr std::array<EnvRow, 3> vertex_rows{{
    {"projectId", "GOOGLE_CLOUD_PROJECT"},
    {"location", "GOOGLE_CLOUD_LOCATION"},
    {"serviceAccountPath", "GOOGLE_APPLICATION_CREDENTIALS"},
}};
constexpr std::array<EnvRow, 2> azure_rows{{
    {"baseUrl", "AZURE_OPENAI_BASE_URL"},
    {"apiVersion", "AZURE_OPENAI_API_VERSION"},
}};
constexpr std::array<EnvRow, 5> bedrock_rows{{
    {"profile", "AWS_PROFILE"},
    {"region", "AWS_REGION"},
    {"accessKeyId", "AWS_ACCESS_KEY_ID"},
    {"secretAccessKey", "AWS_SECRET_ACCESS_KEY"},
    {"sessionToken", "AWS_SESSION_TOKEN"},
}};

std::span<EnvRow const> rows_of(std::string_view provider_id)
{
    if (provider_id == "vertex" || provider_id == "google-vertex")
        return vertex_rows;
    if (provider_id == "azure_openai" || provider_id == "azure-openai-responses")
        return azure_rows;
    if (provider_id == "bedrock_api" || provider_id == "bedrock_sigv4" || provider_id == "amazon-bedrock")
        return bedrock_rows;
    return {};
}

} // namespace

StringMap map_provider_config_env(ProviderAccount const& account, StringMap const& secret_values)
{
    StringMap env;
    for (auto const& row : rows_of(account.provider_id)) {
        std::string const key(row.key);
        std::string const* value = nullptr;
        if (auto secret = secret_values.find(key); secret != secret_values.end())
            value = &secret->second;
        else if (auto config = account.non_secret_config.find(key); config != account.non_secret_config.end())
            value = &config->second;
        if (value && !trim_unicode_whitespace(*value).empty())
            env[std::string(row.variable)] = *value;
    }
    if (account.provider_id == "bedrock_sigv4" && !env.contains("AWS_PROFILE"))
        env["AWS_PROFILE"] = "default";
    return env;
}

nlohmann::json build_runtime_provider_config(ProviderAccount const& account, StringMap const& secret_values)
{
    auto env = map_provider_config_env(account, secret_values);
    nlohmann::json entry = nlohmann::json::object();
    entry["type"] = "api_key";
    for (auto name : {"apiKey", "accessToken", "bearerToken"}) {
        if (auto found = secret_values.find(name); found != secret_values.end()) {
            entry["key"] = found->second;
            break;
        }
    }
    if (!env.empty())
        entry["env"] = env;
    return entry;
}

} // namespace tarvex::llm::provider

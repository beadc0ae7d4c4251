#include "core/json.hpp"
#include "llm/provider/catalog.hpp"

namespace tarvex::llm::provider {

namespace {

using Cap = ProviderCapability;

std::vector<ProviderCapability> all_capabilities()
{
    return {Cap::Streaming, Cap::ToolCalling, Cap::Reasoning, Cap::Usage, Cap::ModelDiscovery};
}

ProviderConfigField field(std::string key, std::string label, std::optional<std::string> placeholder, bool secret,
                          bool required)
{
    return {std::move(key), std::move(label), secret, required, std::move(placeholder)};
}

std::vector<ProviderConfigField> api_key_field(std::string prefix)
{
    return {field("apiKey", "API Key", prefix + "\u2026", true, true)};
}

std::vector<ProviderConfigField> base_url_pair(std::string default_url, bool key_required)
{
    return {field("baseUrl", "Base URL", std::move(default_url), false, true),
            field("apiKey", "API Key", std::nullopt, true, key_required)};
}

ProviderCatalogEntry api_key_entry(std::string id, std::string name, std::string key_prefix,
                                   std::vector<std::string> models)
{
    return {std::move(id), std::move(name), "api_key", api_key_field(std::move(key_prefix)), all_capabilities(),
            std::move(models), false};
}

} // namespace

std::string_view capability_name(ProviderCapability capability)
{
    switch (capability) {
    case Cap::Streaming: return "streaming";
    case Cap::ToolCalling: return "tool_calling";
    case Cap::Reasoning: return "reasoning";
    case Cap::Usage: return "usage";
    case Cap::ModelDiscovery: return "model_discovery";
    }
    return "streaming";
}

std::vector<ProviderCatalogEntry> builtin_provider_catalog()
{
    std::vector<ProviderCatalogEntry> entries;
    entries.reserve(18);
    entries.push_back(api_key_entry("openai", "OpenAI", "sk-", {"gpt-5.4", "gpt-4.1"}));
    entries.push_back(api_key_entry("anthropic", "Anthropic", "sk-ant-", {"claude-sonnet-4-6", "claude-opus-4-6"}));
    entries.push_back(api_key_entry("gemini", "Google Gemini", "AIza", {"gemini-2.5-pro", "gemini-2.5-flash"}));
    entries.push_back(api_key_entry("deepseek", "DeepSeek", "sk-", {"deepseek-chat", "deepseek-reasoner"}));
    entries.push_back(api_key_entry("open_router", "OpenRouter", "sk-or-",
                                    {"openai/gpt-4.1", "anthropic/claude-sonnet-4-6"}));
    entries.push_back(api_key_entry("groq", "Groq", "gsk_", {}));
    entries.push_back(api_key_entry("mistral", "Mistral", "", {"mistral-large-latest"}));
    entries.push_back(api_key_entry("xai", "xAI", "xai-", {"grok-4"}));
    entries.push_back(api_key_entry("cohere", "Cohere", "", {"command-r-plus"}));
    entries.push_back(api_key_entry("together", "Together AI", "", {}));
    entries.push_back(api_key_entry("fireworks", "Fireworks AI", "fw_", {}));
    entries.push_back({"openai_compatible", "OpenAI Compatible", "api_key",
                       base_url_pair("https://api.example.com/v1", true), all_capabilities(), {}, false});
    entries.push_back({"azure_openai",
                       "Azure OpenAI",
                       "api_key",
                       {field("baseUrl", "Azure Endpoint", "https://RESOURCE.openai.azure.com", false, true),
                        field("deployment", "Deployment", std::nullopt, false, true),
                        field("apiVersion", "API Version", "2025-04-01-preview", false, true),
                        field("apiKey", "API Key", std::nullopt, true, true)},
                       {Cap::Streaming, Cap::ToolCalling, Cap::Reasoning, Cap::Usage},
                       {"gpt-4.1", "gpt-5"},
                       false});
    entries.push_back({"ollama", "Ollama", "none", base_url_pair("http://127.0.0.1:11434", false),
                       all_capabilities(), {}, true});
    entries.push_back({"lm_studio", "LM Studio", "none", base_url_pair("http://127.0.0.1:1234/v1", false),
                       all_capabilities(), {}, true});
    entries.push_back({"vertex",
                       "Google Vertex AI",
                       "google_cloud",
                       {field("projectId", "Project ID", std::nullopt, false, true),
                        field("location", "Location", "global", false, false),
                        field("apiKey", "Google Cloud API Key（可选，留空则使用 ADC）", std::nullopt, true, false),
                        field("serviceAccountPath", "Service Account JSON 路径（可选）", std::nullopt, false, false)},
                       all_capabilities(),
                       {"gemini-2.5-pro", "claude-sonnet-4-6"},
                       false});
    entries.push_back(api_key_entry("bedrock_api", "Amazon Bedrock API Key", "ABSK", {"amazon.nova-pro-v1:0"}));
    entries.push_back({"bedrock_sigv4",
                       "Amazon Bedrock (AWS credential chain)",
                       "aws_default_chain",
                       {field("region", "AWS Region", "us-east-1", false, true),
                        field("profile", "AWS Profile（可选）", "default", false, false),
                        field("accessKeyId", "AWS Access Key ID（可选）", std::nullopt, true, false),
                        field("secretAccessKey", "AWS Secret Access Key（可选）", std::nullopt, true, false),
                        field("sessionToken", "AWS Session Token（可选）", std::nullopt, true, false)},
                       all_capabilities(),
                       {"amazon.nova-pro-v1:0", "anthropic.claude-sonnet-4-5-20250929-v1:0"},
                       false});
    return entries;
}

std::vector<ProviderCatalogEntry> const& builtin_provider_catalog_ref()
{
    // Built once: the catalogue never changes during a run.
    static std::vector<ProviderCatalogEntry> const catalog = builtin_provider_catalog();
    return catalog;
}

std::optional<ProviderCatalogEntry> find_catalog_provider(std::string_view provider_id)
{
    for (auto const& entry : builtin_provider_catalog_ref())
        if (entry.id == provider_id)
            return entry;
    return std::nullopt;
}

nlohmann::ordered_json catalog_entry_json(ProviderCatalogEntry const& entry)
{
    auto fields = nlohmann::ordered_json::array();
    for (auto const& f : entry.fields) {
        nlohmann::ordered_json item;
        item["key"] = f.key;
        item["label"] = f.label;
        item["secret"] = f.secret;
        item["required"] = f.required;
        item["placeholder"] = f.placeholder ? nlohmann::ordered_json(*f.placeholder) : nlohmann::ordered_json();
        fields.push_back(std::move(item));
    }
    auto capabilities = nlohmann::ordered_json::array();
    for (auto capability : entry.capabilities)
        capabilities.push_back(capability_name(capability));
    nlohmann::ordered_json out;
    out["id"] = entry.id;
    out["displayName"] = entry.display_name;
    out["authKind"] = entry.auth_kind;
    out["fields"] = std::move(fields);
    out["capabilities"] = std::move(capabilities);
    out["recommendedModels"] = entry.recommended_models;
    out["local"] = entry.local;
    return out;
}

nlohmann::ordered_json catalog_json(std::vector<ProviderCatalogEntry> const& entries)
{
    auto out = nlohmann::ordered_json::array();
    for (auto const& entry : entries)
        out.push_back(catalog_entry_json(entry));
    return out;
}

} // namespace tarvex::llm::provider

#pragma once
// The built-in catalogue of provider kinds a user can add accounts for: data in code, built
// afresh on every call, identical every time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvex::llm::provider {

enum class ProviderCapability { Streaming, ToolCalling, Reasoning, Usage, ModelDiscovery };

[[nodiscard]] std::string_view capability_name(ProviderCapability capability);

struct ProviderConfigField {
    std::string key;
    std::string label;
    bool secret = false;
    bool required = false;
    std::optional<std::string> placeholder;
};

struct ProviderCatalogEntry {
    std::string id;
    std::string display_name;
    std::string auth_kind; // "api_key", "none", "google_cloud", "aws_default_chain"
    std::vector<ProviderConfigField> fields;
    std::vector<ProviderCapability> capabilities;
    std::vector<std::string> recommended_models;
    bool local = false;
};

// The 18 entries in their fixed order.
[[nodiscard]] std::vector<ProviderCatalogEntry> builtin_provider_catalog();
// The entry point of the commands; the same list.
[[nodiscard]] std::vector<ProviderCatalogEntry> const& builtin_provider_catalog_ref();
// Byte-for-byte match of the id: no case folding, no trimming.
[[nodiscard]] std::optional<ProviderCatalogEntry> find_catalog_provider(std::string_view provider_id);

// JSON forms with their fixed key order (ordered_json).
[[nodiscard]] nlohmann::ordered_json catalog_entry_json(ProviderCatalogEntry const& entry);
[[nodiscard]] nlohmann::ordered_json catalog_json(std::vector<ProviderCatalogEntry> const& entries);

} // namespace tarvex::llm::provider

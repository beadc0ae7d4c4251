#pragma once
// Checks of provider accounts: the upsert request against the catalogue, endpoints, and what a
// stored account yields for the chat client (protocol family, namespaced model id, endpoint).
// Every failure is invalidInput with its fixed text.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "llm/chat_client/adapter.hpp"
#include "llm/provider/account.hpp"

namespace tarvex::llm::provider {

struct UpsertProviderAccountRequest {
    std::optional<std::string> id;
    std::string provider_id;
    std::string display_name;
    std::string auth_kind;
    StringMap non_secret_config;
    StringMap secret_values;
    bool enabled = true;
};

// The chat client's adapters are the protocol families: one enumeration.
using ProtocolFamily = chat_client::ChatAdapter;

[[nodiscard]] Result<void> validate_provider_account_request(UpsertProviderAccountRequest const& request);
// WHATWG URL rules: https anywhere; http only to localhost, 127.0.0.1 (any IPv4 short form) or [::1].
[[nodiscard]] Result<void> validate_provider_endpoint(std::string_view endpoint);
// The stored value, untrimmed; absent or blank is "Provider 配置缺少 " + key.
[[nodiscard]] Result<std::string> require_provider_config(ProviderAccount const& account, std::string_view key);
[[nodiscard]] Result<ProtocolFamily> provider_protocol_family(std::string_view provider_id);
[[nodiscard]] std::string qualify_model_id(std::string_view namespace_, std::string_view model_id);
[[nodiscard]] std::string strip_model_namespace(std::string_view model_id);
// Absent: the protocol family's built-in endpoint. Always ends in "/" when present.
[[nodiscard]] Result<std::optional<std::string>> resolve_provider_endpoint(ProviderAccount const& account);

[[nodiscard]] Result<std::string> require_azure_api_key(std::optional<std::string> key);

using HeaderMap = std::map<std::string, std::string>;
[[nodiscard]] HeaderMap header_map_of_pairs(std::pair<std::string, std::string> first,
                                            std::pair<std::string, std::string> second);

// The Azure chat-completions URL of a base endpoint: trailing slashes dropped, the deployment
// path appended after the base's own path, "api-version" after the base's own query.
[[nodiscard]] Result<std::string> azure_chat_completions_url(std::string_view base, std::string_view deployment,
                                                             std::string_view api_version);

} // namespace tarvex::llm::provider

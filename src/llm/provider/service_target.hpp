#pragma once
// The chat client's target for one request over a user's own provider account: endpoint,
// credential, the adapter of its protocol family and the bare model name. Built afresh for every
// request; nothing is cached.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "llm/chat_client/chat_client.hpp"
#include "llm/provider/account.hpp"
#include "llm/provider/catalog.hpp"
#include "llm/provider/validation.hpp"

namespace tarvex::llm::provider {

struct ByokServiceTarget {
    std::optional<std::string> endpoint;  // ends in "/"; none: the family's built-in endpoint
    chat_client::Authentication credential;
    std::string request_model;            // provider id "::" model id, or the id when it has "::"
    ProviderCatalogEntry catalog_entry;
    ProtocolFamily protocol_family = ProtocolFamily::OpenAi;
    chat_client::ServiceTarget client;    // what every request of this target is sent with
};

// Reads the account's secret (except for auth kind "none"); a cloud-credential account
// (Bedrock SigV4, Vertex) without a stored entry uses its profile, file or default credentials.
[[nodiscard]] Result<ByokServiceTarget> resolve_byok_service_target(LlmSecretStore& secrets,
                                                                    ProviderAccount const& account,
                                                                    std::string_view model_id);

} // namespace tarvex::llm::provider

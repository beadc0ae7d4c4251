#pragma once
// Provider accounts: the decoded row, its JSON view, the stored secret payload and the store of
// account secrets. Secrets live only in the credential store; rows and views say only whether one
// exists.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tarvex::platform {
class CredentialStore;
}
namespace tarvex::storage {
class Row;
}

namespace tarvex::llm::provider {

using StringMap = std::map<std::string, std::string>; // ordered by key, byte order

struct ProviderAccount {
    std::string id;
    std::string provider_id;
    std::string display_name;
    std::string auth_kind;
    std::string verification_status;
    std::optional<std::string> last_tested_at;
    std::optional<std::string> last_test_error_code;
    StringMap non_secret_config;
    bool enabled = true;
    bool has_secret = false; // computed from the credential store, never stored

    [[nodiscard]] bool verified() const { return verification_status == "verified"; }
};

[[nodiscard]] nlohmann::ordered_json provider_account_json(ProviderAccount const& account);

// The credential-store account name of an account's secret; the id goes in unchanged.
[[nodiscard]] std::string provider_secret_ref(std::string_view account_id);

// A parsed JSON object of text values; the reason in the JSON reader's words otherwise, quoted whole
// by the request reader and the stored forms' serialization errors.
[[nodiscard]] TextResult<StringMap> read_string_map(nlohmann::json const& value);
// A JSON object of text values; only space, tab, CR and LF may follow it.
[[nodiscard]] Result<StringMap> parse_string_map_json(std::string_view text);

// A row of llm_provider_accounts, columns read by name. A damaged configuration reads as empty.
[[nodiscard]] Result<ProviderAccount> decode_provider_account_row(storage::Row const& row);

struct ProviderSecretPayload {
    std::uint8_t version = 1;
    // The runtime sign-in's credential as compact JSON text, kept whole; its form is the sign-in's.
    std::optional<std::string> credential;
    StringMap values;
};

// Strict: "version" required (0..255), a known key given twice refused, null credential = none.
// Failures are serialization errors.
[[nodiscard]] Result<ProviderSecretPayload> parse_provider_secret_payload(std::string_view text);
// Compact JSON, keys "version", "credential" (when present), "values". A credential that is not
// JSON within the parse limits fails as a serialization error.
[[nodiscard]] Result<std::string> serialize_provider_secret_payload(ProviderSecretPayload const& payload);

inline constexpr std::string_view llm_secret_service = "tarvex.llm.v1";

// The secrets of provider accounts, by secret reference. Synchronous.
class LlmSecretStore {
public:
    virtual ~LlmSecretStore() = default;
    [[nodiscard]] virtual Result<void> write_secret(std::string_view reference, std::string_view secret) = 0;
    // A missing entry is invalidInput "LLM 凭证不存在，请重新填写。".
    [[nodiscard]] virtual Result<std::string> read_secret(std::string_view reference) = 0;
    // A missing entry is success.
    [[nodiscard]] virtual Result<void> delete_secret(std::string_view reference) = 0;
};

// The store on the system credential store, service "tarvex.llm.v1".
[[nodiscard]] std::shared_ptr<LlmSecretStore> make_llm_secret_store(std::shared_ptr<platform::CredentialStore> store);

// Sets has_secret: a readable, valid payload with a credential or at least one value.
[[nodiscard]] ProviderAccount fill_secret_presence(LlmSecretStore& store, ProviderAccount account);

} // namespace tarvex::llm::provider

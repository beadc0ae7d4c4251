#pragma once
// The MCP secrets in the system credential store (service "tarvex.mcp"), and the OAuth token
// store of one plugin built on it. Every call blocks on the credential store: async callers run
// them with run_blocking.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::platform {
class CredentialStore;
}

namespace tarvex::mcp {

inline constexpr std::string_view mcp_secret_service = "tarvex.mcp";
// The one failure of kind invalidInput: callers tell an empty slot from a real failure by it.
inline constexpr std::string_view mcp_secret_missing_text = "MCP 密钥不存在，请重新填写配置。";

// Text secrets by account within one credential-store service.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    [[nodiscard]] virtual Result<void> set_secret(std::string_view account, std::string_view value) = 0;
    [[nodiscard]] virtual Result<std::string> get_secret(std::string_view account) = 0;
    // A missing entry counts as deleted.
    [[nodiscard]] virtual Result<void> delete_secret(std::string_view account) = 0;
};

// The stateless MCP store over the platform credential store; one shared instance is the
// managed state "secretStore".
class McpCredentialStore final : public SecretStore {
public:
    explicit McpCredentialStore(std::shared_ptr<platform::CredentialStore> store);
    Result<void> set_secret(std::string_view account, std::string_view value) override;
    Result<std::string> get_secret(std::string_view account) override;
    Result<void> delete_secret(std::string_view account) override;

private:
    std::shared_ptr<platform::CredentialStore> store_;
};

[[nodiscard]] std::string mcp_oauth_account_name(std::string_view plugin_id);
[[nodiscard]] std::string mcp_oauth_secret_account(std::string_view plugin_id);

// The token endpoint's answer as kept.
struct McpOAuthTokenResponse {
    std::string access_token;
    std::string token_type;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;
};

struct StoredOAuthCredentials {
    std::string client_id;
    std::optional<McpOAuthTokenResponse> token_response;
    std::vector<std::string> granted_scopes;
    std::optional<std::uint64_t> token_received_at; // seconds since the epoch
};

// Compact JSON, members in the stored order.
[[nodiscard]] std::string serialize_stored_oauth_credentials(StoredOAuthCredentials const& credentials);
[[nodiscard]] Result<StoredOAuthCredentials> parse_stored_oauth_credentials(std::string_view text);

// A token endpoint's answer read as kept: `access_token` and `token_type` texts, `expires_in` a
// whole number, `refresh_token` and `scope` texts when present.
[[nodiscard]] Result<McpOAuthTokenResponse> parse_mcp_oauth_token_response(nlohmann::json const& value);

// Whether stored tokens can still be used at `now_seconds`: an access token, and no known expiry,
// or an expiry not yet reached (the deadline saturates), or a refresh token after it.
[[nodiscard]] bool mcp_oauth_tokens_usable(nlohmann::json const& stored, std::uint64_t now_seconds);
[[nodiscard]] bool mcp_oauth_tokens_usable(StoredOAuthCredentials const& stored);

// The OAuth credentials of one plugin under "mcp-oauth:" + plugin id.
class McpOAuthTokenStore {
public:
    McpOAuthTokenStore(std::shared_ptr<SecretStore> store, std::string_view plugin_id);
    [[nodiscard]] std::string_view account() const { return account_; }
    // None when nothing is stored.
    [[nodiscard]] Result<std::optional<StoredOAuthCredentials>> load() const;
    [[nodiscard]] Result<void> save(StoredOAuthCredentials const& credentials) const;
    [[nodiscard]] Result<void> clear() const;

private:
    std::string account_;
    std::shared_ptr<SecretStore> store_;
};

[[nodiscard]] McpOAuthTokenStore new_mcp_oauth_token_store(std::shared_ptr<SecretStore> store,
                                                           std::string_view plugin_id);

} // namespace tarvex::mcp

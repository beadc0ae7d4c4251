#pragma once
// The credential adapter of one control server: turns the runtime's provider routes into the
// credentials it may use, and carries the credentials it changed or dropped back into the
// provider accounts' secret payloads. It serves only the routes of its launch's provider
// account map; the host-managed route is read afresh through the account layer every time.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "agent_control/handlers.hpp"
#include "core/async_mutex.hpp"
#include "llm/provider/service.hpp"

namespace tarvex::auth {
class CloudSession;
}

namespace tarvex::agent_control {

// The program's provider kind as the runtime names it ("gemini" -> "google", ...).
[[nodiscard]] std::string map_pi_provider_id(std::string_view kind);
// {"type": "oauth", access, refresh, expires} or {"type": "api_key", key?, env?}.
[[nodiscard]] Result<json> build_pi_credential_payload(llm::provider::ProviderAccount const& account,
                                                       llm::provider::StringMap const& values);
// An object whose "type" is "api_key" or "oauth" (invalidInput otherwise).
[[nodiscard]] Result<void> check_pi_credential(json const& value);

struct CredentialAdapterOptions {
    std::string model_id; // empty for helpers and package operations
    // The routes of the launch's provider account map; every other route is refused.
    std::set<CredentialRoute> allowed_routes;
};

class ProviderCredentialAdapter final : public CredentialAdapter {
public:
    // The cloud session may be absent where no managed route is served.
    ProviderCredentialAdapter(Runtime& runtime, llm::provider::LlmProviderService service,
                              std::shared_ptr<auth::CloudSession> cloud, CredentialAdapterOptions options);

    Task<std::optional<json>> read_credential(CredentialRoute route) override;
    Task<std::vector<CredentialListEntry>> list_credentials(std::vector<CredentialRoute> routes) override;
    Task<void> commit_credential(CredentialRoute route, json credential) override;
    Task<void> delete_credential(CredentialRoute route) override;

private:
    [[nodiscard]] Result<void> check_allowed(CredentialRoute const& route) const;
    Task<std::optional<json>> read_uncached(CredentialRoute const& route);
    Task<std::optional<json>> read_managed();
    void forget(CredentialRoute const& route);

    Runtime& runtime_;
    llm::provider::LlmProviderService service_;
    std::shared_ptr<auth::CloudSession> cloud_;
    CredentialAdapterOptions options_;
    AsyncMutex read_lock_; // reads run one at a time
    std::mutex cache_mutex_;
    std::map<CredentialRoute, json> cache_; // account routes only
};

} // namespace tarvex::agent_control

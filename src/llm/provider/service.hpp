#pragma once
// The provider account store as the commands and the LLM client use it: accounts in
// llm_provider_accounts with their secrets in the credential store, the default route in
// llm_preferences and each chat session's own route. Reads run on the read pool; every write is
// one statement on the write actor.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "llm/chat_client/chat_client.hpp"
#include "llm/provider/account.hpp"
#include "llm/provider/route.hpp"
#include "llm/provider/validation.hpp"
#include "llm/slot.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::llm::provider {

// The LLM client's breakers of the user's accounts, as the connection test reaches them: the
// breaker's refusal asks the user to test the connection, so a passing test closes the breaker.
class AccountBreakers {
public:
    virtual ~AccountBreakers() = default;
    virtual void close_breaker(ProviderAccount const& account) = 0;
};

// Managed state; the commands receive it as `service`.
struct LlmProviderService {
    std::shared_ptr<storage::StorageEngine> storage;
    std::shared_ptr<LlmSecretStore> secrets;
    // The connection test and model discovery: a silent provider must not hold them for ever.
    chat_client::ClientOptions probe{std::chrono::seconds(15), std::chrono::seconds(60)};
    // Installed by the LLM client when it is given this service (copies share it); empty before.
    std::shared_ptr<Slot<AccountBreakers>> breakers = std::make_shared<Slot<AccountBreakers>>();
};

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// An id without a row is invalidInput "LLM Provider 账号不存在". hasSecret read afresh.
[[nodiscard]] Task<ProviderAccount> get_provider_account(LlmProviderService const& service, std::string account_id);
// Ordered by provider id, display name, creation time.
[[nodiscard]] Task<std::vector<ProviderAccount>> list_provider_accounts(LlmProviderService const& service);
// Validates, stores the secret (when values were sent) then the row, clears a default route
// naming the account, and reads the account back.
[[nodiscard]] Task<ProviderAccount> upsert_provider_account(LlmProviderService const& service,
                                                            UpsertProviderAccountRequest request);
[[nodiscard]] Task<void> delete_provider_account(LlmProviderService const& service, std::string account_id);

[[nodiscard]] Task<std::optional<ModelRoute>> get_default_route(storage::StorageEngine const& storage);
[[nodiscard]] Task<void> validate_llm_route(LlmProviderService const& service, ModelRoute route);
// None clears the default route.
[[nodiscard]] Task<void> set_default_route(LlmProviderService const& service, std::optional<ModelRoute> route);
// A session id that no row has fails with invalidInput "会话不存在".
[[nodiscard]] Task<void> set_session_route(LlmProviderService const& service, std::string session_id,
                                           ModelRoute route);
// An explicit route is validated; the default route is returned as stored.
[[nodiscard]] Task<ModelRoute> resolve_effective_route(LlmProviderService const& service,
                                                       std::optional<ModelRoute> explicit_route);
// The route of the request's "session_id": its own (validated), or the default pinned onto it.
[[nodiscard]] Task<ModelRoute>
resolve_session_route(LlmProviderService const& service,
                      std::optional<std::map<std::string, std::string>> metadata);

struct ProviderTestResult {
    bool ok = false;
    std::string provider_id;
    std::string account_id;
    std::string model_id;
    std::uint64_t latency_ms = 0;
    std::optional<std::string> error_code;
    std::string message;
};

[[nodiscard]] nlohmann::ordered_json provider_test_result_json(ProviderTestResult const& result);

// One tiny chat request through the account; the outcome is recorded on its row, and a passing
// test closes the account's breaker. A failure before the request (account, configuration,
// secret) is the error and writes nothing.
[[nodiscard]] Task<ProviderTestResult> test_provider_account(LlmProviderService const& service,
                                                             std::string account_id, std::string model_id);
[[nodiscard]] Task<void> record_provider_account_test_result(LlmProviderService const& service,
                                                             std::string account_id, bool passed,
                                                             std::optional<std::string> error_code);
// The provider's model names sorted and unique; when the listing fails, the catalogue's
// recommended models (logged as a warning).
[[nodiscard]] Task<std::vector<std::string>> discover_provider_models(LlmProviderService const& service,
                                                                      std::string account_id);

} // namespace tarvex::llm::provider

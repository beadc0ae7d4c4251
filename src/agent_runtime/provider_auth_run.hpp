#pragma once
// One run of `node provider-auth.mjs`, the helper that signs provider accounts in to the coding
// agent, checks them and signs them out, and the records it answers. The helper reads one
// request line, writes frames (prompts, notices, then one result or error) one JSON line each,
// and reaches the program's credentials only through a control channel of its own that serves
// the route of its account alone and no host tool.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_control/refusing_tool_adapter.hpp"
#include "agent_runtime/provider_auth.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"

namespace tarvex::agent_runtime {

inline constexpr std::string_view provider_auth_script = "provider-auth.mjs";

// The helper's tool adapter: no catalogue, every call refused.
class ProviderAuthToolAdapter final : public agent_control::RefusingToolAdapter {
public:
    ProviderAuthToolAdapter() : RefusingToolAdapter("provider auth helper cannot call Agent tools") {}
};

struct ProviderAuthMethod {
    std::string auth_type;
    std::string label;
    bool interactive = false;
};

struct ProviderAuthCatalogItem {
    std::string provider_id;
    std::string display_name;
    std::vector<ProviderAuthMethod> auth_methods;
    std::vector<std::string> model_ids;
};

struct ProviderAuthStatus {
    std::string provider_id;
    std::optional<std::string> account_id;
    bool authenticated = false;
    std::optional<std::string> auth_type;
    std::optional<std::string> source;
};

struct ProviderAuthStartRequest {
    std::string account_id;
    std::string auth_type;
};

[[nodiscard]] nlohmann::ordered_json provider_auth_catalog_item_json(ProviderAuthCatalogItem const& item);
[[nodiscard]] nlohmann::ordered_json provider_auth_status_json(ProviderAuthStatus const& status);
// The helper's catalogue: an array of items (serialization with the decoder's text otherwise).
[[nodiscard]] Result<std::vector<ProviderAuthCatalogItem>> read_provider_auth_catalog(nlohmann::json const& result);
// The helper's status with the command's account id in place of the helper's.
[[nodiscard]] Result<ProviderAuthStatus> provider_auth_status_from_result(nlohmann::json const& result,
                                                                         std::string account_id);
// An item of that provider with an interactive method of that type.
[[nodiscard]] bool provider_auth_catalog_has_method(std::vector<ProviderAuthCatalogItem> const& catalog,
                                                    std::string_view provider_id, std::string_view auth_type);

// The first of `<resources>/agent-runtime` and `<resources>/resources/agent-runtime` that holds
// the helper and the runtime manifest.
[[nodiscard]] Result<std::filesystem::path>
resolve_provider_auth_script(std::optional<std::filesystem::path> const& resource_dir);

// The `result` of the helper's result frame within the service's helper time, or the failure of the first step that failed. The
// run's prompts are pending while it runs and dropped at its end; its tree is ended and its
// control channel shut down on every path that started them.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
run_provider_auth_helper(ProviderAuthService& auth, std::string action, std::optional<std::string> account_id,
                         std::optional<std::string> auth_type);

[[nodiscard]] boost::asio::awaitable<Result<std::vector<ProviderAuthCatalogItem>>>
fetch_provider_auth_catalog(ProviderAuthService& auth);

// The sign-in commands: the helper's status, recorded on the account.
[[nodiscard]] boost::asio::awaitable<Result<ProviderAuthStatus>> start_provider_auth(ProviderAuthService& auth,
                                                                                    ProviderAuthStartRequest request);
[[nodiscard]] boost::asio::awaitable<Result<ProviderAuthStatus>> check_provider_auth(ProviderAuthService& auth,
                                                                                    std::string account_id);
[[nodiscard]] boost::asio::awaitable<Result<ProviderAuthStatus>> logout_provider_auth(ProviderAuthService& auth,
                                                                                     std::string account_id);

} // namespace tarvex::agent_runtime

namespace tarvex {

// JsonRead's failure is the reader's text, quoted whole in the command's invalid-argument answer.
template <>
struct JsonRead<agent_runtime::ProviderAuthStartRequest> {
    static TextResult<agent_runtime::ProviderAuthStartRequest> read(nlohmann::json const& value);
};

} // namespace tarvex

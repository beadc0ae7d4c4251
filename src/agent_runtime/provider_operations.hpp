#pragma once
// The providers the agent runtime can use, the models of one provider, and the changes of a
// bound session's model and thinking level.

#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/session_requests.hpp"
#include "llm/provider/account.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarvex::agent_runtime {

// The managed provider's entry is always first.
inline constexpr std::string_view managed_provider_id = "tarvex";

struct AgentProviderInfo {
    std::string provider_id; // the application's provider kind, not the runtime's name
    std::string display_name;
    bool available = false;
    std::vector<std::string> model_ids;
    std::vector<std::string> capabilities;

    bool operator==(AgentProviderInfo const&) const = default;
};

[[nodiscard]] nlohmann::ordered_json agent_provider_info_json(AgentProviderInfo const& info);

// The managed entry, then every catalogue kind in catalogue order, available when one of its
// accounts is enabled and verified.
[[nodiscard]] std::vector<AgentProviderInfo> agent_provider_infos(std::vector<llm::provider::ProviderAccount> const& accounts);
[[nodiscard]] boost::asio::awaitable<Result<std::vector<AgentProviderInfo>>> list_agent_providers(AgentRuntimeService& service);

// From the first bound session whose process serves the provider (and the account, or no
// account), else the catalogue's recommended models, else the account's model discovery.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>>
get_available_models(AgentRuntimeService& service, std::string provider_id, std::optional<std::string> account_id);

// Binds the session again with the route and the plugins, permission mode and locale of its
// record ("full_access" and "en-US" without one).
[[nodiscard]] boost::asio::awaitable<Result<AgentSessionBinding>>
rebind_session_with_route(AgentRuntimeService& service, std::string chat_session_id, llm::provider::ModelRoute route);

// Another model of the provider the session's process serves; a provider change is refused.
[[nodiscard]] boost::asio::awaitable<Result<AgentSessionState>> set_session_model(AgentRuntimeService& service,
                                                                                 AgentModelRequest request);
[[nodiscard]] boost::asio::awaitable<Result<AgentSessionState>>
set_session_thinking_level(AgentRuntimeService& service, AgentThinkingLevelRequest request);

} // namespace tarvex::agent_runtime

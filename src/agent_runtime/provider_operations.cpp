#include "agent_runtime/provider_operations.hpp"

#include "agent_control/credential_adapter.hpp"
#include "agent_runtime/run_control.hpp"
#include "agent_runtime/session_entries.hpp"
#include "agent_runtime/session_operations.hpp"
#include "core/async_shared_mutex.hpp"
#include "llm/provider/catalog.hpp"
#include "llm/provider/service.hpp"

#include <algorithm>

namespace tarvex::agent_runtime {
namespace {

using nlohmann::json;

AgentProviderInfo managed_provider_info()
{
    return {std::string(managed_provider_id), "Tarvex", true, {}, {"streaming", "tool_calling", "reasoning", "usage"}};
}

// A copy of the first bound session whose process serves the runtime provider and account.
asio::awaitable<Result<std::optional<BoundSession>>> find_provider_session(AgentRuntimeService& service,
                                                                          std::string const& pi_provider_id,
                                                                          std::optional<std::string> const& account_id)
{
    auto locked = co_await service.sessions_lock().lock_shared();
    auto guard = CO_TRY(std::move(locked));
    for (auto const& [id, session] : service.sessions_unlocked()) {
        auto const& key = session.process_key;
        if (key.provider_id == pi_provider_id && key.provider_account_id == account_id)
            co_return std::optional<BoundSession>(session);
    }
    co_return std::optional<BoundSession>();
}

} // namespace

nlohmann::ordered_json agent_provider_info_json(AgentProviderInfo const& info)
{
    nlohmann::ordered_json out;
    out["providerId"] = info.provider_id;
    out["displayName"] = info.display_name;
    out["available"] = info.available;
    out["modelIds"] = info.model_ids;
    out["capabilities"] = info.capabilities;
    return out;
}

std::vector<AgentProviderInfo> agent_provider_infos(std::vector<llm::provider::ProviderAccount> const& accounts)
{
    std::vector<AgentProviderInfo> infos{managed_provider_info()};
    for (auto const& entry : llm::provider::builtin_provider_catalog_ref()) {
        bool const usable = std::any_of(accounts.begin(), accounts.end(), [&](auto const& account) {
            return account.provider_id == entry.id && account.enabled && account.verification_status == "verified";
        });
        infos.push_back({entry.id, entry.display_name, usable, entry.recommended_models,
                         provider_capability_names(entry.capabilities)});
    }
    return infos;
}

asio::awaitable<Result<std::vector<AgentProviderInfo>>> list_agent_providers(AgentRuntimeService& service)
{
    if (!service.parts().providers)
        co_return std::unexpected(AppError::internal("agent runtime service has no provider accounts"));
    auto listed = co_await llm::provider::list_provider_accounts(*service.parts().providers);
    auto accounts = CO_TRY(std::move(listed));
    co_return agent_provider_infos(accounts);
}

asio::awaitable<Result<std::vector<std::string>>> get_available_models(AgentRuntimeService& service,
                                                                      std::string provider_id,
                                                                      std::optional<std::string> account_id)
{
    auto const pi_provider = agent_control::map_pi_provider_id(provider_id);
    auto found = co_await find_provider_session(service, pi_provider, account_id);
    auto session = CO_TRY(std::move(found));
    if (session) {
        auto answered = co_await send_checked_official_command(service, session->process_key, "get_available_models",
                                                               json::object(), std::nullopt);
        auto reply = CO_TRY(std::move(answered));
        co_return provider_model_ids(reply, pi_provider);
    }
    if (!account_id) {
        auto entry = llm::provider::find_catalog_provider(provider_id);
        co_return entry ? entry->recommended_models : std::vector<std::string>{};
    }
    if (!service.parts().providers)
        co_return std::unexpected(AppError::internal("agent runtime service has no provider accounts"));
    co_return co_await llm::provider::discover_provider_models(*service.parts().providers, std::move(*account_id));
}

asio::awaitable<Result<AgentSessionBinding>> rebind_session_with_route(AgentRuntimeService& service,
                                                                      std::string chat_session_id,
                                                                      llm::provider::ModelRoute route)
{
    // The record is read once per parameter, as a concurrent bind or unbind may replace it.
    SessionBindRequest request;
    request.session_id = chat_session_id;
    request.model_route = std::move(route);
    request.permission_mode = ChatPermissionMode::FullAccess;
    request.response_locale = "en-US";
    for (int pass = 0; pass < 3; ++pass) {
        auto found = co_await service.find_session(chat_session_id);
        auto session = CO_TRY(std::move(found));
        if (!session)
            continue;
        if (pass == 0)
            request.preferred_plugin_ids = std::move(session->preferred_plugin_ids);
        else if (pass == 1)
            request.permission_mode = session->permission_mode;
        else
            request.response_locale = std::move(session->response_locale);
    }
    co_return co_await ensure_session_bound(service, std::move(request));
}

asio::awaitable<Result<AgentSessionState>> set_session_model(AgentRuntimeService& service, AgentModelRequest request)
{
    auto found = co_await find_bound_session(service, request.session_id);
    auto session = CO_TRY(std::move(found));
    if (agent_control::map_pi_provider_id(request.provider) != session.process_key.provider_id)
        co_return std::unexpected(AppError::validation(
            "changing Provider requires rebuilding the Pi runtime with agent_provider_route_set"));
    auto const& current = session.binding.model_route;
    llm::provider::ModelRoute route{current.access_mode, std::move(request.provider), current.account_id,
                                    std::move(request.model_id)};
    auto rebound = co_await rebind_session_with_route(service, request.session_id, std::move(route));
    CO_TRY(std::move(rebound));
    co_return co_await read_session_runtime_state(service, std::move(request.session_id));
}

asio::awaitable<Result<AgentSessionState>> set_session_thinking_level(AgentRuntimeService& service,
                                                                     AgentThinkingLevelRequest request)
{
    auto found = co_await find_bound_session(service, request.session_id);
    auto session = CO_TRY(std::move(found));
    auto level = CO_TRY(parse_thinking_level(request.level));
    json parameters = {{"level", std::move(level)}};
    auto answered = co_await send_checked_official_command(service, session.process_key, "set_thinking_level",
                                                           std::move(parameters), std::nullopt);
    CO_TRY(std::move(answered));
    co_return co_await read_session_runtime_state(service, std::move(request.session_id));
}

} // namespace tarvex::agent_runtime

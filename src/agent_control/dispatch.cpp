#include "agent_control/dispatch.hpp"

#include <algorithm>
#include <span>

#include "agent_control/host_tool_methods.hpp"
#include "agent_control/params.hpp"
#include "agent_control/server_state.hpp"
#include "core/async.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"

namespace tarvex::agent_control {

namespace {

constexpr std::string_view log_target = "tarvex::agent_control";

Task<AsyncMutex::Guard> begin_credential_lease(ControlServerRegistry& registry, CredentialRoute const& route)
{
    std::shared_ptr<AsyncMutex> lock;
    {
        auto locked = co_await registry.locks_mutex.lock();
        auto guard = CO_TRY(std::move(locked));
        auto& slot = registry.credential_locks[route];
        if (!slot)
            slot = std::make_shared<AsyncMutex>(registry.runtime);
        lock = slot;
    }
    auto permit = lock->try_lock();
    if (!permit)
        co_return std::unexpected(AppError::validation("credential already has an active modification lease"));
    co_return std::move(*permit);
}

json credential_json(std::optional<json> credential) { return credential ? std::move(*credential) : json(nullptr); }

Task<json> credential_list(ControlServerState& server, ListCredentialParams params)
{
    auto listed = co_await server.handlers.credentials->list_credentials(std::move(params.routes));
    auto entries = CO_TRY(listed);
    auto out = json::array();
    for (auto const& entry : entries)
        out.push_back({{"providerId", entry.provider_id}, {"type", entry.type}});
    co_return json{{"credentials", std::move(out)}};
}

Task<json> credential_read(ControlServerState& server, CredentialRoute route)
{
    auto read = co_await server.handlers.credentials->read_credential(std::move(route));
    auto credential = CO_TRY(read);
    co_return json{{"credential", credential_json(std::move(credential))}};
}

Task<json> credential_begin(ControlServerState& server, CredentialRoute route, std::string const& connection_id)
{
    auto begun = co_await begin_credential_lease(*server.registry, route);
    auto permit = CO_TRY(std::move(begun));
    auto read = co_await server.handlers.credentials->read_credential(route);
    auto credential = CO_TRY(read); // the permit goes back with this frame
    auto lease_id = new_uuid_v4();
    {
        std::lock_guard lock(server.leases_mutex);
        server.leases.emplace(lease_id, CredentialLease{route.provider_id, route.account_id, connection_id, std::move(permit)});
    }
    co_return json{{"credential", credential_json(std::move(credential))}, {"leaseId", lease_id}};
}

Task<json> credential_abort(ControlServerState& server, LeaseParams params)
{
    std::optional<CredentialLease> removed; // dropped after the table's lock
    {
        std::lock_guard lock(server.leases_mutex);
        auto found = server.leases.find(params.lease_id);
        if (found != server.leases.end()) {
            if ((params.provider_id && *params.provider_id != found->second.provider_id) ||
                (params.account_id && *params.account_id != found->second.account_id))
                co_return std::unexpected(AppError::security_violation("credential lease route mismatch"));
            removed.emplace(std::move(found->second));
            server.leases.erase(found);
        }
    }
    co_return json::object();
}

Task<json> credential_commit(ControlServerState& server, CommitCredentialParams params)
{
    std::optional<CredentialLease> consumed; // keeps the route locked until this request ends
    {
        std::lock_guard lock(server.leases_mutex);
        auto found = server.leases.find(params.lease_id);
        if (found == server.leases.end())
            co_return std::unexpected(AppError::validation("credential lease is invalid"));
        if (found->second.provider_id != params.provider_id || found->second.account_id != params.account_id)
            co_return std::unexpected(AppError::security_violation("credential lease route mismatch"));
        consumed.emplace(std::move(found->second));
        server.leases.erase(found);
    }
    CredentialRoute route{params.provider_id, params.account_id};
    if (params.changed) {
        if (!params.credential)
            co_return std::unexpected(AppError::validation("changed credential payload is missing"));
        CO_TRY(check_credential_payload_type(*params.credential));
        auto committed = co_await server.handlers.credentials->commit_credential(route, *params.credential);
        CO_TRY(committed);
        co_return json{{"credential", std::move(*params.credential)}};
    }
    auto read = co_await server.handlers.credentials->read_credential(route);
    auto credential = CO_TRY(read);
    co_return json{{"credential", credential_json(std::move(credential))}};
}

Task<json> credential_delete(ControlServerState& server, CredentialRoute route)
{
    auto begun = co_await begin_credential_lease(*server.registry, route);
    auto permit = CO_TRY(std::move(begun));
    auto deleted = co_await server.handlers.credentials->delete_credential(std::move(route));
    permit.unlock();
    CO_TRY(deleted);
    co_return json::object();
}

Task<json> project_trust(ControlServerState& server, ProjectTrustUiPrompt prompt)
{
    CO_TRY(validate_project_trust_prompt(prompt));
    if (!server.handlers.project_trust)
        co_return std::unexpected(AppError::security_violation("this helper is not allowed to request project trust"));
    auto prompted = co_await server.handlers.project_trust->prompt_project_trust(std::move(prompt));
    auto answer = CO_TRY(prompted);
    json out{{"cancelled", answer.cancelled}};
    if (answer.value)
        out["value"] = *answer.value;
    if (answer.confirmed)
        out["confirmed"] = *answer.confirmed;
    co_return out;
}

// Reads the parameters (a serialization failure) and checks them (a validation failure).
template <class Reader, class Check>
auto read_checked(json const& raw, Reader reader, Check check) -> decltype(reader(raw))
{
    auto params = TRY(reader(raw));
    TRY(check(params));
    return params;
}

template <class P>
Result<void> no_check(P const&)
{
    return {};
}

// A method: the server, the request's parameters (null when absent) and the connection's id.
using MethodHandler = Task<ControlResult> (*)(ControlServerState& server, json const& params,
                                              std::string const& connection_id);

// The usual method: its parameters read and checked, then the method with them.
template <auto reader, auto check, auto method>
Task<ControlResult> checked_method(ControlServerState& server, json const& raw, std::string const&)
{
    auto params = read_checked(raw, reader, check);
    CO_TRY(params);
    auto answered = co_await method(server, std::move(*params));
    co_return ControlResult(CO_TRY(std::move(answered)));
}

Task<ControlResult> tool_list(ControlServerState& server, json const&, std::string const&)
{
    co_return co_await list_tools_method(server);
}

// The lease belongs to the connection that began it.
Task<ControlResult> credential_modify_begin(ControlServerState& server, json const& raw, std::string const& connection_id)
{
    auto route = read_checked(raw, read_route_params, validate_credential_route);
    CO_TRY(route);
    auto begun = co_await credential_begin(server, std::move(*route), connection_id);
    co_return ControlResult(CO_TRY(std::move(begun)));
}

struct ControlMethod {
    std::string_view name;
    MethodHandler handler;
};

constexpr ControlMethod control_methods[] = {
    {"tool.list", &tool_list},
    {"tool.catalog", &tool_list},
    {"tool.search", &checked_method<read_tool_search_params, check_tool_search_query, search_tools_method>},
    {"tool.route", &checked_method<read_tool_route_params, validate_tool_route_context, route_tool_method>},
    {"tool.call", &checked_method<read_tool_call_params, check_tool_call_names, call_tool_method>},
    {"tool.cancel", &checked_method<read_tool_cancel_params, no_check<ToolCancelParams>, cancel_tool_method>},
    {"tool.approvalDecision",
     &checked_method<read_tool_approval_decision_params, check_tool_approval_decision, approval_decision_method>},
    // The prompt's own checks run inside the method, before the prompter is looked for.
    {"project_trust.ui", &checked_method<read_project_trust_prompt, no_check<ProjectTrustUiPrompt>, project_trust>},
    {"credential.list",
     &checked_method<read_list_credential_params, no_check<ListCredentialParams>, credential_list>},
    {"credential.read", &checked_method<read_route_params, validate_credential_route, credential_read>},
    {"credential.modify.begin", &credential_modify_begin},
    {"credential.modify.abort", &checked_method<read_lease_params, no_check<LeaseParams>, credential_abort>},
    {"credential.modify.commit",
     &checked_method<read_commit_credential_params, no_check<CommitCredentialParams>, credential_commit>},
    {"credential.delete", &checked_method<read_route_params, validate_credential_route, credential_delete>},
};

constexpr bool names_unique(std::span<ControlMethod const> methods)
{
    for (std::size_t i = 0; i < methods.size(); ++i)
        for (std::size_t j = i + 1; j < methods.size(); ++j)
            if (methods[i].name == methods[j].name)
                return false;
    return true;
}
static_assert(names_unique(control_methods), "a control method is in the table twice");

Task<ControlResult> run_method(ControlRequest const& request, ControlServerState& server, std::string const& connection_id)
{
    auto found = std::find_if(std::begin(control_methods), std::end(control_methods),
                              [&](ControlMethod const& method) { return method.name == request.method; });
    if (found == std::end(control_methods))
        co_return std::unexpected(AppError::invalid_input("unsupported control method"));
    co_return co_await found->handler(server, request.params, connection_id);
}

} // namespace

bool control_token_equals(std::string_view given, std::string_view expected)
{
    std::size_t length = std::max(given.size(), expected.size());
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < length; ++i) {
        auto a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
        auto b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0u;
        difference |= a ^ b;
    }
    return difference == 0;
}

std::string_view control_public_code(AppErrorKind kind)
{
    switch (kind) {
    case AppErrorKind::Serialization:
    case AppErrorKind::InvalidInput:
    case AppErrorKind::Validation:
        return "invalid_request";
    case AppErrorKind::Timeout:
        return "timeout";
    case AppErrorKind::SecurityViolation:
        return "forbidden";
    default:
        return "operation_failed";
    }
}

boost::asio::awaitable<ControlReply> dispatch_control_request(ControlRequest request, ControlServerState& server,
                                                              std::string connection_id)
{
    ControlReply reply{request.id, false, std::nullopt, std::nullopt};
    if (is_blank(request.id) || !control_token_equals(request.capability_token, server.capability_token)) {
        reply.error = "unauthorized";
        co_return reply;
    }
    if (request.protocol_version != 1) {
        reply.error = "unsupported_protocol_version";
        co_return reply;
    }
    auto outcome = co_await run_method(request, server, connection_id);
    if (outcome) {
        reply.ok = true;
        if (auto* text = std::get_if<SerializedResult>(&*outcome))
            reply.result_text = std::move(*text);
        else
            reply.result = std::move(std::get<json>(*outcome));
        co_return reply;
    }
    auto code = control_public_code(outcome.error().kind());
    // The failure's text may carry what the request touched: only its kind is kept.
    log::warn(log_target, "Agent 控制请求失败",
              {{"operation", "agent.control.request"},
               {"method", request.method},
               {"error_category", app_error_kind_name(outcome.error())},
               {"public_code", code}});
    reply.error = std::string(code);
    co_return reply;
}

} // namespace tarvex::agent_control

/*
 * Handles the front end's commands to list, install, update, remove and switch agent packages.
 * Each handler takes the service and its arguments from the context, runs one bridge operation as
 * a coroutine and turns the answer into JSON. The four that change packages check scope and
 * session before the bridge is asked, then advance the package generation and emit an event, in
 * that order. A failed step returns early, so a refused or failed operation neither advances the
 * generation nor emits anything.
 */
#include "agent_runtime/commands/agent_package_commands.hpp"

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/package_operation.hpp"
#include "agent_runtime/package_records.hpp"
#include "agent_runtime/session_requests.hpp"

namespace tarvex::agent_runtime::commands {

namespace {

namespace asio = boost::asio;
using agent_runtime::AgentPackageRecord;
using agent_runtime::AgentRuntimeService;
using agent_runtime::PackageScope;
using dispatch::CommandContext;
using dispatch::Outcome;

// A change the bridge applied: the next binding starts a runtime process that loads it.
void note_change(AgentRuntimeService& service) { service.advance_pi_package_generation(); }

// Only reads, so it neither advances the package generation nor emits an event.
asio::awaitable<Outcome> handle_agent_package_list(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto session_id = CO_TRY(context.optional_arg<std::string>("sessionId"));
    agent_runtime::PackageListRequest list;
    // Without a session there is no project to look in, so the listing is limited to the user's
    // packages; with one, the request keeps its default scope.
    if (!session_id)
        list.scope = PackageScope::User;
    agent_runtime::PackageBridgeRequest operation = list;
    auto ran = co_await agent_runtime::run_package_operation(*service, std::move(operation), std::move(session_id));
    // One record that cannot be read fails the whole listing below rather than giving a shorter
    // one.
    auto result = CO_TRY(std::move(ran));
    auto records = CO_TRY(agent_runtime::read_package_list(result));
    auto out = nlohmann::ordered_json::array();
    for (auto const& record : records)
        out.push_back(agent_runtime::agent_package_record_json(record));
    co_return out;
}

asio::awaitable<Outcome> handle_agent_package_install(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::AgentPackageInstallRequest>("request"));
    // Checked before the scope and the bridge, so nothing is run for a request that lacks the
    // confirmation.
    if (!request.trust_confirmed)
        co_return std::unexpected(AppError::validation("Pi package installation requires explicit code-execution trust"));
    auto scope = *agent_runtime::package_scope_of(request.scope);
    CO_TRY(agent_runtime::require_project_scope_session(scope, request.session_id));
    // Named before the co_await: g++ 12 destroys a temporary variant argument twice.
    agent_runtime::PackageBridgeRequest operation = agent_runtime::PackageInstallRequest{request.source, scope};
    // The operation is moved in, while session_id is passed as a copy and request stays whole
    // across the suspension.
    auto ran = co_await agent_runtime::run_package_operation(*service, std::move(operation), request.session_id);
    auto result = CO_TRY(std::move(ran));
    // Advanced before the answer is read: the bridge has already applied the change, so the next
    // binding must notice it even if the record below turns out unreadable.
    note_change(*service);
    auto record = CO_TRY(agent_runtime::read_bridge_package(result));
    // The event carries the record the command returns, so listeners and the caller see the same
    // package.
    agent_runtime::emit_package_event(service->app(), "installed", &record, std::nullopt);
    co_return agent_runtime::agent_package_record_json(record);
}

asio::awaitable<Outcome> handle_agent_package_update(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::AgentPackageMutationRequest>("request"));
    // No structured binding: g++ 12 mishandles them across co_await.
    auto named = CO_TRY(agent_runtime::validate_package_mutation(request.package_id));
    // The request has no scope field of its own here: scope and source both come out of the
    // package id.
    auto const scope = named.first;
    auto source = std::move(named.second);
    CO_TRY(agent_runtime::require_project_scope_session(scope, request.session_id));
    // Named before the co_await: g++ 12 destroys a temporary variant argument twice.
    agent_runtime::PackageBridgeRequest operation = agent_runtime::PackageUpdateRequest{source, scope};
    auto ran = co_await agent_runtime::run_package_operation(*service, std::move(operation), request.session_id);
    auto result = CO_TRY(std::move(ran));
    // As with install, this stands between the bridge's success and the reading of its record, so
    // an unreadable answer cannot hide an applied update.
    note_change(*service);
    auto record = CO_TRY(agent_runtime::read_bridge_package(result));
    agent_runtime::emit_package_event(service->app(), "updated", &record, std::nullopt);
    co_return agent_runtime::agent_package_record_json(record);
}

// Follows the same path as update up to the bridge call, but has no record to read or return
// afterwards.
asio::awaitable<Outcome> handle_agent_package_remove(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::AgentPackageMutationRequest>("request"));
    // No structured binding: g++ 12 mishandles them across co_await.
    auto named = CO_TRY(agent_runtime::validate_package_mutation(request.package_id));
    auto const scope = named.first;
    auto source = std::move(named.second);
    CO_TRY(agent_runtime::require_project_scope_session(scope, request.session_id));
    // Named before the co_await: g++ 12 destroys a temporary variant argument twice.
    agent_runtime::PackageBridgeRequest operation = agent_runtime::PackageRemoveRequest{source, scope};
    auto ran = co_await agent_runtime::run_package_operation(*service, std::move(operation), request.session_id);
    // Only success or failure counts here; the bridge's answer is not read.
    CO_TRY(std::move(ran));
    note_change(*service);
    // No package record is left to send, so the event names the package by the id from the
    // request.
    agent_runtime::emit_package_event(service->app(), "removed", nullptr, request.package_id);
    // The command answers with JSON null on success.
    co_return nullptr;
}

// One command serves both directions: request.enabled goes to the bridge as it is and later picks
// the event's name.
asio::awaitable<Outcome> handle_agent_package_set_enabled(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::AgentPackageStateRequest>("request"));
    // No structured binding: g++ 12 mishandles them across co_await.
    auto named = CO_TRY(agent_runtime::validate_package_mutation(request.package_id));
    auto const scope = named.first;
    auto source = std::move(named.second);
    CO_TRY(agent_runtime::require_project_scope_session(scope, request.session_id));
    // Named before the co_await: g++ 12 destroys a temporary variant argument twice.
    agent_runtime::PackageBridgeRequest operation = agent_runtime::PackageSetEnabledRequest{source, scope, request.enabled};
    auto ran = co_await agent_runtime::run_package_operation(*service, std::move(operation), request.session_id);
    auto result = CO_TRY(std::move(ran));
    // Switching a package on or off changes what a runtime process loads, so it advances the
    // generation just as an install does.
    note_change(*service);
    auto record = CO_TRY(agent_runtime::read_bridge_package(result));
    // The name follows the requested state, not the returned record: a request with enabled false
    // emits "disabled".
    agent_runtime::emit_package_event(service->app(), request.enabled ? "enabled" : "disabled", &record, std::nullopt);
    co_return agent_runtime::agent_package_record_json(record);
}

// Each row ties a command's name to its handler and its fault record; a handler without a row here
// cannot be reached through agent_package_commands.
constexpr dispatch::CommandEntry entries[] = {
    {"agent_package_list", &handle_agent_package_list, dispatch::fault_record("agent.package.list")},
    {"agent_package_install", &handle_agent_package_install, dispatch::fault_record("agent.package.install")},
    {"agent_package_update", &handle_agent_package_update, dispatch::fault_record("agent.package.update")},
    {"agent_package_remove", &handle_agent_package_remove, dispatch::fault_record("agent.package.remove")},
    {"agent_package_set_enabled", &handle_agent_package_set_enabled, dispatch::fault_record("agent.package.set_enabled")},
};

} // namespace

// The span points into a constant array of static storage, so callers may keep it for the life of
// the program.
std::span<dispatch::CommandEntry const> agent_package_commands() { return entries; }

} // namespace tarvex::agent_runtime::commands

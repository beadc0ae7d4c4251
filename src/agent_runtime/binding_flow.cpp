#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/run_side.hpp"
#include "agent_runtime/session_runs.hpp"

// The binding of one chat session, in this order:
//  1 request checks            2 route validation          3 the session's lock (held to the end)
//  4 working directory         5 resource snapshot         6 process key
//  7 reuse decision            8 leave the old binding     9 stored agent session
// 10 account key              11 credential preflight     12 control channel
// 13 provider data            14 document-AI environment  15 Node runtime, resources, data folder
// 16-17 launch settings, control channel kept             18 launch
// 19 set_model                20 route write-back         21-22 agent_sessions row
// 23-24 binding kept          25 event consumer           26 reply
//
// (1) Steps 3 to 26 run under the session's run lock, so bindings, run starts and unbinds of
//     one session never overlap.
// (2) The bound-session and control-server tables are each locked for one lookup, removal or
//     insertion; no two are held together (unbind excepted, see unbind_session).
// (3) An old process that is not live (not registered, stopped or failed) serves no run: the busy
//     checks are skipped for it, so a session whose process ended binds again, also for the run
//     whose start met that end.

#include "agent_control/control_server.hpp"
#include "agent_control/credential_adapter.hpp"
#include "agent_control/registry_tool_adapter.hpp"
#include "agent_runtime/binding_availability.hpp"
#include "agent_runtime/binding_doc_ai.hpp"
#include "agent_runtime/binding_prerequisites.hpp"
#include "agent_runtime/binding_provider_config.hpp"
#include "agent_runtime/binding_session_rows.hpp"
#include "agent_runtime/binding_snapshot.hpp"
#include "agent_runtime/binding_workspace.hpp"
#include "agent_runtime/supervisor.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "core/async_shared_mutex.hpp"
#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "llm/provider/service.hpp"
#include "mcp/mcp_catalog.hpp"
#include "platform/paths.hpp"
#include "platform/shell/app_handle.hpp"
#include "skills/procedural/skill_tools.hpp"
#include "skills/skill_store_config.hpp"
#include "storage/storage.hpp"
#include "tools/registry/tool_registry.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <system_error>

namespace tarvex::agent_runtime {
namespace fs = std::filesystem;
namespace {

using agent_control::CredentialRoute;
using llm::provider::LlmAccessMode;

AppError missing_part(std::string_view part)
{
    return AppError::internal("agent runtime service has no " + std::string(part));
}

bool live(RuntimeSessionState state)
{
    return state == RuntimeSessionState::Idle || state == RuntimeSessionState::Streaming;
}

// The live state of the key's process, none when it is not registered.
std::optional<RuntimeSessionState> process_state(RuntimeSupervisor const& supervisor, RuntimeProcessKey const& key)
{
    auto found = supervisor.find(key);
    if (!found)
        return std::nullopt;
    return (*found)->state();
}

// A stored session file is resumed only when it is an absolute path of a regular file.
std::optional<fs::path> resumable_session_path(std::optional<std::string> const& stored)
{
    if (!stored || !stored->starts_with('/'))
        return std::nullopt;
    std::error_code error;
    if (!fs::is_regular_file(fs::path(*stored), error))
        return std::nullopt;
    return fs::path(*stored);
}

// What every launch of this program shares: the managed Node, the host script, the keeper and
// the agent's data folder (created when missing).
Result<void> set_shared_launch(SidecarLaunchConfig& config, AgentRuntimeService& service,
                               platform_node_runtime::PlatformNodeRuntime const& node)
{
    auto const program_files = service.app().resource_dir();
    auto resource_dir = TRY(resolve_agent_runtime_resource_dir(program_files));
    auto data_dir = TRY(prepare_runtime_data_dir(service.app().app_data_dir()));
    config.node_path = node.node_executable;
    config.host_script_path = resource_dir / "host.mjs";
    // Beside the program, in the folder its resources were found in.
    config.keeper_path = *program_files / child::keeper_program_name;
    config.data_dir = std::move(data_dir);
    if (auto cache = service.app().app_local_data_dir())
        config.cache_dir = *cache / "agent-runtime";
    return {};
}

asio::awaitable<Result<std::string>> resolve_workspace(AgentRuntimeService& service, std::string const& session_id)
{
    return resolve_session_workspace(service, session_id);
}

// The skills folder of the memory profile frozen into the session, as the agent's skill tools
// find it; none without a session row or a data directory.
asio::awaitable<Result<std::optional<fs::path>>> session_profile_skills_dir(AgentRuntimeService& service,
                                                                           std::string const& session_id)
{
    auto const data_dir = service.app().app_data_dir();
    auto storage = service.parts().storage;
    if (!data_dir || !storage)
        co_return std::optional<fs::path>();
    auto reading = skills::read_session_skill_scope(std::move(storage), session_id);
    auto read = co_await std::move(reading);
    auto scope = CO_TRY(std::move(read));
    if (!scope)
        co_return std::optional<fs::path>();
    skills::SkillStoreConfig const config{{}, *data_dir, nullptr};
    co_return std::optional<fs::path>(
        skills::profile_skill_store_paths(config, scope->account_id, scope->profile_id).skills_dir);
}

Result<ResourceSnapshot> stage_snapshot(AgentRuntimeService& service, std::vector<std::string> const& preferred,
                                        std::optional<fs::path> profile_skills_dir)
{
    auto registry = service.parts().tool_registry;
    SnapshotSources sources{service.app().app_data_dir(), service.app().resource_dir(), platform::home_dir(),
                            service.pi_package_generation(),
                            [registry]() -> Result<std::vector<tools::ExecutableToolNodeV1>> {
                                if (!registry)
                                    return std::vector<tools::ExecutableToolNodeV1>{};
                                return registry->list_enabled_capabilities();
                            },
                            std::move(profile_skills_dir)};
    return stage_resource_snapshot(sources, preferred);
}

// Step 8: refuses while the session is busy, then stops the old process and forgets it.
asio::awaitable<Result<void>> leave_old_binding(AgentRuntimeService& service, BoundSession const& old)
{
    auto const& session_id = old.binding.session_id;
    auto& supervisor = *service.supervisor();
    auto state = process_state(supervisor, old.process_key);
    bool const serving = state && live(*state); // (3)
    if (serving) {
        bool const busy = co_await service.has_active_run(session_id);
        if (busy)
            co_return std::unexpected(
                AppError::validation("wait for the current agent run to settle before changing route or plugins"));
        RuntimeRpcCommand command{RuntimeRpcCommandKind::GetState, "settled-check-" + new_uuid_v4(), {}};
        auto answered = co_await send_runtime_rpc(supervisor, old.process_key, command, binding_rpc_timeout, std::nullopt);
        auto reply = CO_TRY(answered);
        auto streaming = reply.value(nlohmann::json::json_pointer("/data/isStreaming"), nlohmann::json());
        if (streaming.is_boolean() && streaming.get<bool>())
            co_return std::unexpected(
                AppError::validation("wait for the current Pi run to settle before changing route or plugins"));
    }
    auto stopped = co_await stop_runtime_process(supervisor, old.process_key);
    CO_TRY(stopped);
    auto dropped = co_await service.drop_control_channel(session_id);
    CO_TRY(dropped);
    auto taken = co_await service.take_session(session_id);
    CO_TRY(taken);
    co_return Result<void>{};
}

// Step 12: the channel's server with its three handlers; the credential adapter is the one
// the preflight used.
asio::awaitable<Result<agent_control::ControlServerHandle>>
start_control_channel(AgentRuntimeService& service, SessionBindRequest const& request, ResourceSnapshot const& snapshot,
                      std::shared_ptr<agent_control::CredentialAdapter> credentials, std::string token)
{
    auto app_data = service.app().app_data_dir();
    if (!app_data)
        co_return std::unexpected(AppError::config("plugin data directory is unavailable"));
    auto listed = co_await mcp::list_configured_mcp_plugins(service.parts().storage);
    auto mcp_plugins = CO_TRY(listed);
    std::vector<agent_control::HostToolEntry> supplied;
    for (auto& entry : unavailable_capability_entries(snapshot.preferred_tool_sources, mcp_plugins,
                                                      list_disabled_agent_plugins(*app_data)))
        supplied.push_back({std::move(entry), false});
    if (!service.parts().tool_registry)
        co_return std::unexpected(missing_part("tool registry"));
    auto writer = std::make_shared<storage::WriteActorHandle const>(service.parts().storage->writer());
    auto host_tools = std::make_shared<agent_control::RegistryToolAdapter>(
        service.app().runtime(), service.parts().tool_registry,
        agent_control::RegistryToolAdapterOptions{std::move(supplied), request.session_id,
                                                  std::set<std::string>(snapshot.preferred_tool_sources.begin(),
                                                                        snapshot.preferred_tool_sources.end()),
                                                  std::move(writer), request.permission_mode});
    agent_control::ControlServerConfig config{agent_control::new_control_pipe_name(), std::move(token),
                                              agent_control::control_frame_limit};
    auto project_trust = std::make_shared<RunProjectTrustPrompter>(service.run_side(), request.session_id);
    co_return agent_control::start_control_server(service.app().runtime(), std::move(config),
                                                  {std::move(credentials), std::move(host_tools), std::move(project_trust)});
}

// Best effort on a failure path: the first failure is the one returned.
asio::awaitable<void> undo_launch(AgentRuntimeService& service, RuntimeProcessKey const& key)
{
    auto stopped = co_await stop_runtime_process(*service.supervisor(), key);
    (void)stopped;
    auto dropped = co_await service.drop_control_channel(key.chat_session_id);
    (void)dropped;
}

} // namespace

asio::awaitable<Result<std::string>> resolve_session_workspace(AgentRuntimeService& service, std::string session_id)
{
    auto read = co_await read_session_project_root(service.parts().storage, session_id);
    auto root = CO_TRY(read);
    auto& app = service.app();
    co_return choose_session_workspace(service.data_dir(), session_id, root, [&app](nlohmann::json const& payload) {
        app.emit(workspace_fallback_event, payload); // a failed emit changes nothing
    });
}

asio::awaitable<Result<void>> preflight_provider_credential(agent_control::CredentialAdapter& adapter,
                                                            CredentialRoute route)
{
    bool const managed = agent_control::is_managed_route(route);
    auto read = co_await adapter.read_credential(route);
    if (!read) {
        if (managed)
            co_return std::unexpected(std::move(read).error());
        log::warn(credential_preflight_target, "selected provider credential preflight failed",
                  {{"operation", "agent.runtime.credential_preflight"},
                   {"source_kind", app_error_kind_name(read.error())}});
        co_return std::unexpected(
            AppError::runtime_unavailable("selected provider credential cannot be read from the system credential store"));
    }
    if (!*read)
        co_return std::unexpected(AppError::runtime_unavailable(managed ? "managed provider credential is unavailable"
                                                                         : "selected provider credential is unavailable"));
    co_return Result<void>{};
}

namespace {

// What the steps before the launch settle, for the steps after it.
struct BindPlan {
    std::string locale;
    llm::provider::ModelRoute route;
    std::string pi_provider;
    ResourceSnapshot snapshot;
    RuntimeProcessKey key;
    std::optional<StoredAgentSession> stored;
    std::string account_key;
    std::shared_ptr<agent_control::ProviderCredentialAdapter> credentials;
};

// Steps 1-2: the request's own checks, and the route it resolves to.
asio::awaitable<Result<BindPlan>> check_bind_request(AgentRuntimeService& service, SessionBindRequest const& request)
{
    CO_TRY(validate_chat_session_id(request.session_id));
    BindPlan plan;
    plan.locale = CO_TRY(validate_response_locale(request.response_locale));
    auto validated = co_await llm::provider::resolve_effective_route(*service.parts().providers, request.model_route);
    plan.route = CO_TRY(validated);
    co_return plan;
}

// Steps 4-6: where the process works, what it loads, and the key that names it.
asio::awaitable<Result<void>> choose_process(AgentRuntimeService& service, SessionBindRequest const& request,
                                             BindPlan& plan)
{
    auto resolved = co_await resolve_workspace(service, request.session_id);
    auto workspace = CO_TRY(resolved);
    auto profile_read = co_await session_profile_skills_dir(service, request.session_id);
    auto profile_skills_dir = CO_TRY(std::move(profile_read));
    // The snapshot reads every skill and stages the copies offered in their place: on the blocking
    // pool, so that a large library holds no io thread another host's readiness is answered on.
    auto staged = co_await run_blocking(service.app().runtime(), [&] {
        return stage_snapshot(service, request.preferred_plugin_ids, std::move(profile_skills_dir));
    });
    plan.snapshot = CO_TRY(std::move(staged));
    plan.pi_provider = agent_control::map_pi_provider_id(plan.route.provider_id);
    plan.key = CO_TRY(new_runtime_process_key(request.session_id, workspace, plan.pi_provider, plan.route.account_id,
                                              plan.snapshot.snapshot_sha256));
    co_return Result<void>{};
}

// Steps 7-8: the binding in place when it serves this request as it is and its process lives;
// otherwise the old binding is left (none when there was none).
asio::awaitable<Result<std::optional<AgentSessionBinding>>>
reuse_or_leave(AgentRuntimeService& service, SessionBindRequest const& request, BindPlan const& plan)
{
    auto found = co_await service.find_session(request.session_id);
    auto existing = CO_TRY(found);
    if (!existing)
        co_return std::optional<AgentSessionBinding>();
    if (existing->process_key == plan.key && existing->binding.model_route == plan.route &&
        existing->response_locale == plan.locale && existing->permission_mode == request.permission_mode) {
        auto state = process_state(*service.supervisor(), plan.key);
        if (state && live(*state))
            co_return std::optional<AgentSessionBinding>(existing->binding);
    }
    auto left = co_await leave_old_binding(service, *existing);
    CO_TRY(left);
    co_return std::optional<AgentSessionBinding>();
}

// Steps 10-11: the account whose credential the control channel serves, read once now.
asio::awaitable<Result<void>> check_credential(AgentRuntimeService& service, BindPlan& plan)
{
    auto const& parts = service.parts();
    if (plan.route.access_mode == LlmAccessMode::Managed)
        plan.account_key = managed_account_key;
    else if (plan.route.account_id)
        plan.account_key = *plan.route.account_id;
    else
        co_return std::unexpected(AppError::runtime_unavailable("selected BYOK route has no provider account"));
    CredentialRoute credential_route{plan.pi_provider, plan.account_key};
    plan.credentials = std::make_shared<agent_control::ProviderCredentialAdapter>(
        service.app().runtime(), *parts.providers, parts.cloud,
        agent_control::CredentialAdapterOptions{plan.route.model_id, {credential_route}});
    auto preflight = co_await preflight_provider_credential(*plan.credentials, credential_route);
    CO_TRY(preflight);
    co_return Result<void>{};
}

// Steps 13-16: the launch settings, but for the control channel's.
asio::awaitable<Result<SidecarLaunchConfig>> build_launch_config(AgentRuntimeService& service,
                                                                 SessionBindRequest const& request, BindPlan const& plan)
{
    auto const& parts = service.parts();
    auto const& session_id = request.session_id;
    auto const& route = plan.route;
    SidecarLaunchConfig config;
    config.provider_account_map.emplace(plan.pi_provider, plan.account_key);
    if (route.access_mode == LlmAccessMode::Byok) {
        auto loaded = co_await llm::provider::get_provider_account(*parts.providers, *route.account_id);
        auto account = CO_TRY(loaded);
        auto custom = CO_TRY(custom_provider_config_of_account(account, route.model_id));
        if (custom)
            config.provider_configs.emplace(plan.pi_provider, std::move(*custom));
    } else {
        auto settings = parts.settings->read_app_settings();
        config.managed_provider_config = build_pi_model_definition(settings.tarvex_proxy_url, session_id, route.model_id);
    }

    config.doc_ai_env = CO_TRY(build_doc_ai_env(managed_doc_ai_sources(service.app().app_data_dir())));
    auto prepared = co_await service.ensure_platform_node_runtime();
    auto node = CO_TRY(prepared);

    CO_TRY(set_shared_launch(config, service, node));
    config.response_locale = plan.locale;
    config.extension_paths = plan.snapshot.extension_dirs;
    config.skill_paths = plan.snapshot.skill_dirs;
    config.prompt_paths = plan.snapshot.prompt_dirs;
    config.theme_paths = plan.snapshot.theme_dirs;
    config.session_path = resumable_session_path(plan.stored ? plan.stored->runtime_session_path : std::nullopt);
    config.timeout_ms = static_cast<std::uint64_t>(runtime_readiness_timeout.count());
    config.permission_mode = request.permission_mode;
    // The next session's host loads the coding agent while this one is used.
    config.keep_spare_host = true;
    co_return config;
}

// Step 19: the route's model, set on the new process.
asio::awaitable<Result<void>> set_model(AgentRuntimeService& service, BindPlan const& plan)
{
    nlohmann::json selection = nlohmann::json::object();
    selection["provider"] = plan.pi_provider;
    selection["modelId"] = plan.route.model_id;
    auto answered =
        co_await call_official_command(*service.supervisor(), plan.key, std::nullopt, "set_model", std::move(selection));
    auto answer = CO_TRY(std::move(answered));
    CO_TRY(check_official_rpc_response(answer));
    co_return Result<void>{};
}

// Steps 17 and 19-25, once the process runs. A failure leaves the session unbound (its record
// put back out when it was put); the caller ends the process and drops its channel.
asio::awaitable<Result<AgentSessionBinding>> finish_binding(AgentRuntimeService& service,
                                                            SessionBindRequest const& request, BindPlan const& plan,
                                                            RuntimeSessionBinding const& launched,
                                                            agent_control::ControlServerHandle channel)
{
    auto const& parts = service.parts();
    auto const& session_id = request.session_id;
    // 17: the channel joins the table once its process runs.
    auto kept = co_await service.put_control_channel(session_id, std::move(channel));
    CO_TRY(kept);

    // 19
    auto model_set = co_await set_model(service, plan);
    CO_TRY(model_set);

    // 20
    auto written = co_await llm::provider::set_session_route(*parts.providers, session_id, plan.route);
    CO_TRY(written);

    // 21-22
    auto agent_session_id = plan.stored ? plan.stored->id : new_uuid_v4();
    // Named records: g++ 12 frees a braced temporary of a co_await expression twice.
    UpsertAgentSession row{agent_session_id, launched.runtime_session_id, launched.session_file, plan.key};
    auto upserted = co_await parts.storage->writer().submit(std::move(row));
    CO_TRY(upserted);

    // 23-24
    auto now = binding_time_now();
    AgentSessionBinding binding;
    binding.session_id = session_id;
    binding.runtime_session_id = launched.runtime_session_id;
    binding.snapshot_id = plan.snapshot.snapshot_id;
    binding.snapshot_sha256 = plan.snapshot.snapshot_sha256;
    binding.model_route = plan.route;
    binding.status = "ready";
    binding.bound_at = now;
    binding.last_used_at = now;
    BoundSession bound{binding, plan.key, agent_session_id, request.preferred_plugin_ids, plan.locale,
                       request.permission_mode};
    auto put = co_await service.put_session(std::move(bound));
    CO_TRY(put);

    // 25
    auto consumer = start_runtime_event_consumer(service, plan.key);
    if (!consumer) {
        auto taken = co_await service.take_session(session_id);
        (void)taken;
        co_return std::unexpected(std::move(consumer).error());
    }
    co_return binding;
}

// The rest of the binding once its process runs. Every failure from here on ends the process it
// started: nothing else would ever stop it, since no bound session refers to it. That holds for a
// bind its caller abandoned too: the cancellation is taken back first, or the undo's own waits
// would end at once.
asio::awaitable<Result<AgentSessionBinding>> finish_or_end_launch(AgentRuntimeService& service,
                                                                  SessionBindRequest const& request,
                                                                  BindPlan const& plan,
                                                                  RuntimeSessionBinding const& launched,
                                                                  agent_control::ControlServerHandle channel)
{
    Result<AgentSessionBinding> finished = std::unexpected(AppError::internal("binding interrupted"));
    std::exception_ptr thrown;
    try {
        finished = co_await finish_binding(service, request, plan, launched, std::move(channel));
    } catch (...) {
        thrown = std::current_exception();
    }
    if (finished && !thrown)
        co_return finished;
    co_await asio::this_coro::reset_cancellation_state();
    co_await undo_launch(service, plan.key);
    if (thrown)
        std::rethrow_exception(thrown);
    co_return finished;
}

} // namespace

namespace {

// Steps 4-26, under the session's run lock (1).
asio::awaitable<Result<AgentSessionBinding>> bind_under_run_lock(AgentRuntimeService& service,
                                                                 SessionBindRequest const& request, BindPlan plan)
{
    auto const& parts = service.parts();

    // 4-6
    auto chosen = co_await choose_process(service, request, plan);
    CO_TRY(chosen);

    // 7-8
    auto reused = co_await reuse_or_leave(service, request, plan);
    auto in_place = CO_TRY(std::move(reused));
    if (in_place)
        co_return std::move(*in_place);

    // 9
    auto stored_read = co_await read_stored_agent_session(parts.storage, request.session_id);
    plan.stored = CO_TRY(std::move(stored_read));

    // 10-11
    auto credential = co_await check_credential(service, plan);
    CO_TRY(credential);

    // 12
    auto token = agent_control::generate_control_token();
    auto started = co_await start_control_channel(service, request, plan.snapshot, plan.credentials, token);
    auto channel = CO_TRY(std::move(started));

    // 13-16
    auto built = co_await build_launch_config(service, request, plan);
    auto config = CO_TRY(std::move(built));
    config.control_endpoint = channel.endpoint();
    config.control_token = std::move(token);
    // The server admits only the child, which may reach for it while it starts.
    config.on_spawn = [&channel](int pid) { channel.set_client_pid(pid); };

    // 18, then 17 and 19-25.
    auto launching = co_await launch_agent_runtime(service.supervisor(), plan.key, std::move(config));
    auto launched = CO_TRY(std::move(launching));
    co_return co_await finish_or_end_launch(service, request, plan, launched, std::move(channel));
}

// Steps 1-2, the checks that need no lock.
asio::awaitable<Result<BindPlan>> checked_bind_plan(AgentRuntimeService& service, SessionBindRequest const& request)
{
    auto const& parts = service.parts();
    if (!parts.storage || !parts.providers || !parts.settings)
        co_return std::unexpected(missing_part("storage, provider accounts or settings"));
    co_return co_await check_bind_request(service, request);
}

} // namespace

asio::awaitable<Result<AgentSessionBinding>> ensure_session_bound(AgentRuntimeService& service,
                                                                 SessionBindRequest request)
{
    // 1-2
    auto checked = co_await checked_bind_plan(service, request);
    auto plan = CO_TRY(std::move(checked));

    // 3 (1)
    auto session_lock = service.run_lock(request.session_id);
    auto locked = co_await session_lock->lock();
    auto session_guard = CO_TRY(std::move(locked));
    co_return co_await bind_under_run_lock(service, request, std::move(plan));
}

asio::awaitable<Result<void>> restart_ended_session_process(AgentRuntimeService& service, std::string chat_session_id)
{
    auto found = co_await service.find_session(std::move(chat_session_id));
    auto session = CO_TRY(std::move(found));
    if (!session)
        co_return Result<void>{};
    // Aborting is a cancel under way: the binding waits for it on the session's lock, then finds
    // the process live again or ended.
    auto const state = process_state(*service.supervisor(), session->process_key);
    if (state && live(*state))
        co_return Result<void>{};
    SessionBindRequest request{
        .session_id = session->binding.session_id,
        .model_route = session->binding.model_route,
        .preferred_plugin_ids = session->preferred_plugin_ids,
        .permission_mode = session->permission_mode,
        .response_locale = session->response_locale,
    };
    // The caller holds the session's run lock.
    auto checked = co_await checked_bind_plan(service, request);
    auto plan = CO_TRY(std::move(checked));
    auto bound = co_await bind_under_run_lock(service, request, std::move(plan));
    CO_TRY(std::move(bound));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> start_first_spare_host(AgentRuntimeService& service)
{
    auto const app_data_dir = service.app().app_data_dir();
    std::error_code error;
    if (!app_data_dir || !fs::is_directory(agent_runtime_data_dir(*app_data_dir), error))
        co_return Result<void>{};
    auto node = co_await service.prepared_platform_node_runtime();
    if (!node)
        co_return Result<void>{};
    SidecarLaunchConfig config;
    CO_TRY(set_shared_launch(config, service, *node));
    co_return keep_spare_runtime_host(*service.supervisor(), config);
}

asio::awaitable<Result<BoundSession>> find_bound_session(AgentRuntimeService& service, std::string chat_session_id)
{
    auto found = co_await service.find_session(std::move(chat_session_id));
    auto session = CO_TRY(found);
    if (!session)
        co_return std::unexpected(AppError::runtime_unavailable("agent session is not bound"));
    co_return std::move(*session);
}

asio::awaitable<Result<std::optional<AgentSessionBinding>>> read_session_binding(AgentRuntimeService& service,
                                                                                 std::string chat_session_id)
{
    auto found = co_await service.find_session(chat_session_id);
    auto session = CO_TRY(found);
    if (session)
        co_return std::optional<AgentSessionBinding>(std::move(session->binding));
    if (!service.parts().storage)
        co_return std::unexpected(missing_part("storage"));
    co_return co_await read_stored_binding(service.parts().storage, std::move(chat_session_id));
}

asio::awaitable<Result<void>> unbind_session(AgentRuntimeService& service, std::string chat_session_id)
{
    {
        // (1) Held from marking the session's runs to their settlement, as a cancel holds it.
        auto run_lock = service.run_lock(chat_session_id);
        auto run_locked = co_await run_lock->lock();
        auto run_guard = CO_TRY(std::move(run_locked));
        // The process is stopped under the write lock, so no lookup sees a record whose
        // process is going away; the record goes only once its process is gone.
        auto locked = co_await service.sessions_lock().lock();
        auto guard = CO_TRY(std::move(locked));
        auto& sessions = service.sessions_unlocked();
        auto found = sessions.find(chat_session_id);
        if (found != sessions.end()) {
            // The user's unbind ends the session's runs: they settle cancelled, as a cancel
            // would, not as the crash that the end of their process would otherwise report.
            auto marked = co_await mark_session_runs_cancelling(service, chat_session_id);
            auto ending = CO_TRY(std::move(marked));
            // Found before the stop, which takes it out of the table.
            auto process = service.supervisor()->find(found->second.process_key);
            auto stopped = co_await stop_runtime_process(*service.supervisor(), found->second.process_key);
            // The end of the process settles its runs once the projection has taken what it wrote
            // before: their answers keep every delta the page got. What a stalled consumer left
            // open is settled here.
            if (process) {
                auto caught_up = co_await await_events_projected(*process, projection_stall_net);
                (void)caught_up; // settled with what arrived either way
            }
            auto settled = co_await settle_cancelled_runs(service, std::move(ending));
            CO_TRY(stopped);
            CO_TRY(settled);
            sessions.erase(found);
        }
    }
    auto dropped = co_await service.drop_control_channel(std::move(chat_session_id));
    CO_TRY(dropped);
    co_return Result<void>{};
}

nlohmann::ordered_json agent_session_state_json(AgentSessionState const& state)
{
    nlohmann::ordered_json out;
    out["binding"] = agent_session_binding_json(state.binding);
    out["currentLeafEntryId"] = text_or_null<nlohmann::ordered_json>(state.current_leaf_entry_id);
    out["name"] = text_or_null<nlohmann::ordered_json>(state.name);
    out["modelRoute"] = llm::provider::model_route_json(state.model_route);
    out["thinkingLevel"] = text_or_null<nlohmann::ordered_json>(state.thinking_level);
    out["autoRetryEnabled"] = state.auto_retry_enabled;
    return out;
}

asio::awaitable<Result<AgentSessionState>> read_session_runtime_state(AgentRuntimeService& service,
                                                                     std::string chat_session_id)
{
    auto found = co_await find_bound_session(service, chat_session_id);
    auto session = CO_TRY(found);
    auto& supervisor = *service.supervisor();
    RuntimeRpcCommand command{RuntimeRpcCommandKind::GetState, "state-" + new_uuid_v4(), {}};
    auto answered = co_await send_runtime_rpc(supervisor, session.process_key, command, binding_rpc_timeout, std::nullopt);
    auto state_reply = CO_TRY(answered);
    CO_TRY(check_official_rpc_response(state_reply));
    auto data = state_reply.contains("data") ? state_reply.at("data") : nlohmann::json();
    auto entries_answered = co_await call_official_command(supervisor, session.process_key, std::nullopt, "get_entries",
                                                           nlohmann::json::object());
    auto entries = CO_TRY(entries_answered);
    CO_TRY(check_official_rpc_response(entries));

    auto text_at = [](nlohmann::json const& value, char const* pointer) -> std::optional<std::string> {
        auto found = value.value(nlohmann::json::json_pointer(pointer), nlohmann::json());
        return found.is_string() ? std::optional<std::string>(found.get<std::string>()) : std::nullopt;
    };
    AgentSessionState state;
    state.binding = session.binding;
    state.current_leaf_entry_id = text_at(entries, "/data/leafId");
    state.name = data.is_object() ? text_at(data, "/sessionName") : std::nullopt;
    state.model_route = session.binding.model_route;
    state.thinking_level = data.is_object() ? text_at(data, "/thinkingLevel") : std::nullopt;
    state.auto_retry_enabled = service.auto_retry_enabled(chat_session_id);
    co_return state;
}

} // namespace tarvex::agent_runtime

#include "agent_runtime/provider_auth_run.hpp"

#include <array>
#include <atomic>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_control/control_server.hpp"
#include "agent_control/credential_adapter.hpp"
#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_prerequisites.hpp"
#include "agent_runtime/run_emit.hpp"
#include "agent_runtime/run_json.hpp"
#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "core/child_process.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "llm/provider/service.hpp"
#include "platform/child_process.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform_node_runtime/environment.hpp"

namespace tarvex::agent_runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view auth_target = "tarvex::agent_runtime::provider_auth";
// The control settings travel on the first inherited descriptor, like a runtime launch's.
constexpr int control_descriptor = 3;
// Bounds the ending of the helper's tree at the end of a run.
constexpr std::chrono::seconds helper_end_bound{5};

AppError invalid_json() { return AppError::runtime_unavailable("provider auth helper returned invalid JSON"); }

bool regular_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The helper's standard input: each line written whole under the writer's own lock, so an
// answer never cuts into another line.
class HelperStdin final : public ProviderAuthStdin {
public:
    HelperStdin(Runtime& runtime, std::shared_ptr<child::Child> process) : lock_(runtime), process_(std::move(process)) {}

    asio::awaitable<Result<void>> write_line(std::string line) override
    {
        auto locked = co_await lock_.lock();
        auto guard = CO_TRY(std::move(locked));
        line.push_back('\n');
        auto written = co_await process_->write(line, provider_auth_answer_timeout);
        co_return written;
    }

private:
    AsyncMutex lock_;
    std::shared_ptr<child::Child> process_;
};

// Reads frames until the result or error frame; prompts are registered and relayed, notices
// relayed, on the way.
asio::awaitable<Result<json>> relay_provider_auth_prompts(ProviderAuthService& auth, shell::AppHandle const& app,
                                                          child::Child& process, std::string run_id,
                                                          std::shared_ptr<ProviderAuthStdin> writer)
{
    for (;;) {
        auto read = co_await process.read_line(child::OutputStream::Standard, agent_control::control_frame_limit);
        if (!read) {
            // The frame refuses a line past the limit: a helper that floods us lies about its output.
            if (read.error().kind() == AppErrorKind::InvalidInput)
                co_return std::unexpected(invalid_json());
            co_return std::unexpected(std::move(read).error());
        }
        if (!*read)
            co_return std::unexpected(AppError::runtime_unavailable("provider auth helper exited without a result"));
        auto frame = parse_json_text(**read, peer_message_options);
        if (!frame)
            co_return std::unexpected(invalid_json());
        auto const type = string_at(*frame, {"type"});
        if (type == "prompt") {
            auto payload = provider_auth_prompt_payload(*frame, run_id);
            if (!payload)
                co_return std::unexpected(std::move(payload).error());
            auth.register_prompt(frame->at("id").get<std::string>(), run_id, writer);
            app.emit(extension_ui_request_event_name, *payload);
        } else if (type == "notify") {
            app.emit(extension_ui_request_event_name, provider_auth_notice_payload(*frame, run_id));
        } else if (type == "result") {
            if (!frame->contains("result"))
                co_return std::unexpected(AppError::runtime_unavailable("provider auth helper returned no result"));
            co_return frame->at("result");
        } else if (type == "error") {
            co_return std::unexpected(
                AppError::runtime_unavailable(string_at(*frame, {"message"}).value_or("Pi provider authentication failed")));
        } else {
            co_return std::unexpected(AppError::runtime_unavailable("provider auth helper returned an unknown frame"));
        }
    }
}

// Member readers of the catalogue item's reader, which quotes their texts under the member's name.
TextResult<ProviderAuthMethod> read_method(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct ProviderAuthMethod"));
    JsonRecordReader reader(value, {.record = "ProviderAuthMethod"});
    ProviderAuthMethod method;
    method.auth_type = reader.required<std::string>("authType", json_member_reader<std::string>());
    method.label = reader.required<std::string>("label", json_member_reader<std::string>());
    method.interactive = reader.required<bool>("interactive", json_member_reader<bool>());
    return reader.finish(std::move(method));
}

TextResult<std::vector<ProviderAuthMethod>> read_methods(json const& value)
{
    if (!value.is_array())
        return std::unexpected(invalid_type_text(value, "a sequence"));
    std::vector<ProviderAuthMethod> methods;
    for (auto const& element : value) {
        auto method = read_method(element);
        if (!method)
            return std::unexpected(std::move(method).error());
        methods.push_back(std::move(*method));
    }
    return methods;
}

// The helper's catalogue entry: a refused one is a serialization error.
Result<ProviderAuthCatalogItem> read_catalog_item(json const& value)
{
    if (!value.is_object())
        return std::unexpected(AppError::serialization(invalid_type_text(value, "struct ProviderAuthCatalogItem")));
    JsonRecordReader reader(value, {.record = "ProviderAuthCatalogItem"});
    ProviderAuthCatalogItem item;
    item.provider_id = reader.required<std::string>("providerId", json_member_reader<std::string>());
    item.display_name = reader.required<std::string>("displayName", json_member_reader<std::string>());
    item.auth_methods = reader.required<std::vector<ProviderAuthMethod>>(
        "authMethods", [](json const& member, auto const&, auto const&) { return read_methods(member); });
    item.model_ids = reader.required<std::vector<std::string>>("modelIds", json_member_reader<std::vector<std::string>>());
    auto read = reader.finish(std::move(item));
    if (!read)
        return std::unexpected(AppError::serialization(std::move(read).error()));
    return std::move(*read);
}

llm::provider::LlmProviderService providers_of(ProviderAuthService const& auth)
{
    if (auth.agent && auth.agent->parts().providers)
        return *auth.agent->parts().providers;
    return {};
}

asio::awaitable<Result<void>> record(ProviderAuthService const& auth, std::string account_id, bool passed,
                                     std::optional<std::string> code)
{
    auto providers = providers_of(auth);
    auto recorded = co_await llm::provider::record_provider_account_test_result(providers, std::move(account_id), passed,
                                                                                 std::move(code));
    co_return recorded;
}

// "verified" for a signed-in account, else "failed" with "credential_missing".
asio::awaitable<Result<void>> record_status(ProviderAuthService const& auth, ProviderAuthStatus const& status)
{
    std::optional<std::string> code;
    if (!status.authenticated)
        code = "credential_missing";
    auto recorded = co_await record(auth, *status.account_id, status.authenticated, std::move(code));
    co_return recorded;
}

} // namespace

nlohmann::ordered_json provider_auth_catalog_item_json(ProviderAuthCatalogItem const& item)
{
    auto methods = nlohmann::ordered_json::array();
    for (auto const& method : item.auth_methods)
        methods.push_back(
            {{"authType", method.auth_type}, {"label", method.label}, {"interactive", method.interactive}});
    nlohmann::ordered_json out;
    out["providerId"] = item.provider_id;
    out["displayName"] = item.display_name;
    out["authMethods"] = std::move(methods);
    out["modelIds"] = item.model_ids;
    return out;
}

nlohmann::ordered_json provider_auth_status_json(ProviderAuthStatus const& status)
{
    nlohmann::ordered_json out;
    out["providerId"] = status.provider_id;
    out["accountId"] = text_or_null<nlohmann::ordered_json>(status.account_id);
    out["authenticated"] = status.authenticated;
    out["authType"] = text_or_null<nlohmann::ordered_json>(status.auth_type);
    out["source"] = text_or_null<nlohmann::ordered_json>(status.source);
    return out;
}

Result<std::vector<ProviderAuthCatalogItem>> read_provider_auth_catalog(json const& result)
{
    if (!result.is_array())
        return std::unexpected(AppError::serialization(invalid_type_text(result, "a sequence")));
    std::vector<ProviderAuthCatalogItem> catalog;
    for (auto const& element : result)
        catalog.push_back(TRY(read_catalog_item(element)));
    return catalog;
}

Result<ProviderAuthStatus> provider_auth_status_from_result(json const& result, std::string account_id)
{
    if (!result.is_object())
        return std::unexpected(AppError::serialization(invalid_type_text(result, "struct ProviderAuthStatus")));
    JsonRecordReader reader(result, {.record = "ProviderAuthStatus"});
    ProviderAuthStatus status;
    status.provider_id = reader.required<std::string>("providerId", json_member_reader<std::string>());
    (void)reader.optional<std::string>("accountId", json_member_reader<std::string>());
    status.authenticated = reader.required<bool>("authenticated", json_member_reader<bool>());
    status.auth_type = reader.optional<std::string>("authType", json_member_reader<std::string>());
    status.source = reader.optional<std::string>("source", json_member_reader<std::string>());
    auto read = reader.finish(std::move(status));
    if (!read)
        return std::unexpected(AppError::serialization(std::move(read).error()));
    read->account_id = std::move(account_id);
    return std::move(*read);
}

bool provider_auth_catalog_has_method(std::vector<ProviderAuthCatalogItem> const& catalog, std::string_view provider_id,
                                      std::string_view auth_type)
{
    for (auto const& item : catalog)
        if (item.provider_id == provider_id)
            for (auto const& method : item.auth_methods)
                if (method.auth_type == auth_type && method.interactive)
                    return true;
    return false;
}

Result<fs::path> resolve_provider_auth_script(std::optional<fs::path> const& resource_dir)
{
    if (!resource_dir)
        return std::unexpected(AppError::config("agent resource directory is unavailable"));
    for (auto const& candidate : {*resource_dir / "agent-runtime", *resource_dir / "resources" / "agent-runtime"})
        if (regular_file(candidate / provider_auth_script) && regular_file(candidate / "runtime-manifest.json"))
            return simplify_verbatim_path(candidate);
    return std::unexpected(AppError::runtime_unavailable("bundled provider auth helper is unavailable"));
}

asio::awaitable<Result<json>> run_provider_auth_helper(ProviderAuthService& auth, std::string action,
                                                       std::optional<std::string> account_id,
                                                       std::optional<std::string> auth_type)
{
    using namespace asio::experimental::awaitable_operators;
    if (!auth.agent)
        co_return std::unexpected(AppError::runtime_unavailable("managed Platform Node runtime is unavailable"));
    auto& service = *auth.agent;
    auto& app = service.app();
    auto providers = providers_of(auth);

    // 1. The account's route is the only one the helper's channel serves.
    std::optional<std::string> pi_provider;
    json account_map = json::object();
    agent_control::CredentialAdapterOptions credential_options;
    if (account_id) {
        auto loaded = co_await llm::provider::get_provider_account(providers, *account_id);
        auto account = CO_TRY(std::move(loaded));
        pi_provider = agent_control::map_pi_provider_id(account.provider_id);
        account_map[*pi_provider] = *account_id;
        credential_options.allowed_routes.insert(agent_control::CredentialRoute{*pi_provider, *account_id});
    }
    std::string account_map_text;
    try {
        account_map_text = account_map.dump();
    } catch (json::exception const& error) {
        co_return std::unexpected(AppError::serialization(error.what()));
    }

    // 2. Its own channel: credentials of that route, no host tool, no project-trust prompt.
    auto token = agent_control::generate_control_token();
    auto credentials = std::make_shared<agent_control::ProviderCredentialAdapter>(app.runtime(), providers, nullptr,
                                                                                  std::move(credential_options));
    agent_control::ControlServerConfig config{agent_control::new_control_pipe_name(), token,
                                              agent_control::control_frame_limit};
    auto started = agent_control::start_control_server(
        app.runtime(), std::move(config), {std::move(credentials), std::make_shared<ProviderAuthToolAdapter>(), nullptr});
    auto channel = CO_TRY(std::move(started));

    // 3-5. Failures from here on release the channel without waiting for it.
    auto prepared = co_await service.ensure_platform_node_runtime();
    auto node = CO_TRY(std::move(prepared));
    auto helper_dir = CO_TRY(resolve_provider_auth_script(app.resource_dir()));
    auto run_id = new_uuid_v4();

    // 6-7
    child::ChildSpec launch_setup;
    launch_setup.program = node.node_executable;
    launch_setup.arguments = platform_node_runtime::managed_node_arguments({(helper_dir / provider_auth_script).string()});
    launch_setup.working_directory = helper_dir;
    launch_setup.environment = platform_node_runtime::node_child_environment(node.env);
    launch_setup.environment.push_back("TARVEX_AGENT_CONTROL_FD=" + std::to_string(control_descriptor));
    launch_setup.environment.push_back("TARVEX_PROVIDER_ACCOUNT_MAP=" + account_map_text);
    launch_setup.environment.push_back("TARVEX_AGENT_DATA_DIR=" + agent_runtime_data_dir(service.data_dir()).string());
    launch_setup.inherited_data.push_back(json{{"endpoint", channel.endpoint()}, {"token", token}}.dump());
    launch_setup.standard_input = child::StreamMode::Pipe;
    launch_setup.standard_output = child::StreamMode::Pipe;
    launch_setup.standard_error = child::StreamMode::Closed;
    auto executor = co_await asio::this_coro::executor;
    // Until the helper has exited, dropping its handle kills its group.
    auto spawned = platform::start_child(executor, launch_setup);
    if (!spawned)
        co_return std::unexpected(
            AppError::runtime_unavailable("failed to launch Pi provider auth helper: " + spawned.error().message()));
    std::shared_ptr<child::Child> process = std::move(*spawned);
    channel.set_client_pid(process->pid());
    auto writer = std::make_shared<HelperStdin>(app.runtime(), process);
    log::info(auth_target, "Pi provider auth helper started",
              {{"operation", "provider.auth.helper"}, {"action", action}, {"run_id", run_id}});

    // 8-9. The request (a pipe takes it at once; its write has its own deadline), then the relay
    // under the limit; past it the tree is ended first, which ends the relay's read.
    json request;
    request["action"] = action;
    request["authType"] = auth_type ? json(*auth_type) : json(nullptr);
    request["providerId"] = pi_provider ? json(*pi_provider) : json(nullptr);
    auto late = std::make_shared<std::atomic<bool>>(false);
    Result<json> outcome = std::unexpected(AppError::timeout("Pi provider authentication timed out"));
    auto written = co_await writer->write_line(request.dump());
    if (!written) {
        outcome = std::unexpected(std::move(written).error());
    } else {
        auto relay = relay_provider_auth_prompts(auth, app, *process, run_id, writer);
        auto limit = child::end_tree_when_late(*process, auth.helper_timeout, helper_end_bound, late);
        auto raced = co_await serialized(std::move(relay) || std::move(limit));
        if (raced.index() == 0 && !late->load())
            outcome = std::move(std::get<0>(raced));
    }

    // 10. Nothing of the run is left behind; clean-up errors are not the run's.
    auth.forget_run(run_id);
    if (!late->load())
        (void)co_await process->end_tree(helper_end_bound);
    auto shut = co_await agent_control::shutdown_control_server(std::move(channel));
    if (!shut)
        log::warn(auth_target, "Pi provider auth control channel shutdown failed",
                  {{"operation", "provider.auth.control_shutdown"}, {"error", format_app_error(shut.error())}});
    log::info(auth_target, "Pi provider auth helper finished",
              {{"operation", "provider.auth.helper"}, {"run_id", run_id}, {"ok", outcome.has_value()}});
    co_return outcome;
}

asio::awaitable<Result<std::vector<ProviderAuthCatalogItem>>> fetch_provider_auth_catalog(ProviderAuthService& auth)
{
    auto ran = co_await run_provider_auth_helper(auth, "catalog", std::nullopt, std::nullopt);
    auto result = CO_TRY(std::move(ran));
    co_return read_provider_auth_catalog(result);
}

asio::awaitable<Result<ProviderAuthStatus>> start_provider_auth(ProviderAuthService& auth, ProviderAuthStartRequest request)
{
    if (request.auth_type != "oauth" && request.auth_type != "api_key")
        co_return std::unexpected(AppError::invalid_input("Pi auth type must be api_key or oauth"));
    auto providers = providers_of(auth);
    auto loaded = co_await llm::provider::get_provider_account(providers, request.account_id);
    auto account = CO_TRY(std::move(loaded));
    auto const pi_provider = agent_control::map_pi_provider_id(account.provider_id);
    auto fetched = co_await fetch_provider_auth_catalog(auth);
    auto catalog = CO_TRY(std::move(fetched));
    if (!provider_auth_catalog_has_method(catalog, pi_provider, request.auth_type))
        co_return std::unexpected(AppError::invalid_input("Pi provider does not expose this interactive auth method"));

    auto ran = co_await run_provider_auth_helper(auth, "login", request.account_id, request.auth_type);
    if (!ran) {
        (void)co_await record(auth, request.account_id, false, std::string("authentication"));
        co_return std::unexpected(std::move(ran).error());
    }
    auto status = CO_TRY(provider_auth_status_from_result(*ran, request.account_id));
    auto recorded = co_await record_status(auth, status);
    CO_TRY(std::move(recorded));
    co_return status;
}

asio::awaitable<Result<ProviderAuthStatus>> check_provider_auth(ProviderAuthService& auth, std::string account_id)
{
    auto ran = co_await run_provider_auth_helper(auth, "check", account_id, std::nullopt);
    if (!ran) {
        (void)co_await record(auth, account_id, false, std::string("auth_check_failed"));
        co_return std::unexpected(std::move(ran).error());
    }
    auto status = CO_TRY(provider_auth_status_from_result(*ran, account_id));
    auto recorded = co_await record_status(auth, status);
    CO_TRY(std::move(recorded));
    co_return status;
}

asio::awaitable<Result<ProviderAuthStatus>> logout_provider_auth(ProviderAuthService& auth, std::string account_id)
{
    auto ran = co_await run_provider_auth_helper(auth, "logout", account_id, std::nullopt);
    auto result = CO_TRY(std::move(ran));
    // Signed out whatever the helper says of itself.
    auto recorded = co_await record(auth, account_id, false, std::string("credential_missing"));
    CO_TRY(std::move(recorded));
    co_return provider_auth_status_from_result(result, std::move(account_id));
}

} // namespace tarvex::agent_runtime

namespace tarvex {

namespace {
constexpr std::array<std::string_view, 2> start_request_keys{"accountId", "authType"};
}

TextResult<agent_runtime::ProviderAuthStartRequest>
JsonRead<agent_runtime::ProviderAuthStartRequest>::read(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct ProviderAuthStartRequest"));
    JsonRecordReader reader(value, {.record = "ProviderAuthStartRequest",
                                    .unknown_keys = JsonRecordRules::UnknownKeys::Refuse,
                                    .known_keys = start_request_keys});
    agent_runtime::ProviderAuthStartRequest request;
    request.account_id = reader.required<std::string>("accountId", json_member_reader<std::string>());
    request.auth_type = reader.required<std::string>("authType", json_member_reader<std::string>());
    return reader.finish(std::move(request));
}

} // namespace tarvex

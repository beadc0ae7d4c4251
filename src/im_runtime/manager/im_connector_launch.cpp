// Starting the serving connector: its configuration file, its environment, the launch with its
// start confirmation, the output watchers, the start with its failure record, and the resume.
//
// (1) The launch holds connector_lock from its look at the recorded process to the record of the
//     new one, so launches and stops take turns (see im_runtime_manager.cpp).
// (2) The connector's environment is an allow-list: what the connector and the bridge script it
//     runs need, never the whole of ours. Its credentials must be in it: the connector reads the
//     placeholders of its configuration from its environment and nothing else.
// (3) The credential store is asked before any lock of the manager is taken, on the blocking
//     pool: a store that does not answer holds the launch that asked, never a status read.

#include "im_runtime/manager/im_connector_launch.hpp"

#include <cstdlib>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "im_runtime/bridge/im_agent_bridge.hpp"
#include "im_runtime/manager/im_account_store.hpp"
#include "im_runtime/manager/im_connector_install.hpp"
#include "im_runtime/manager/im_manager_log.hpp"
#include "im_runtime/manager/im_runtime_manager.hpp"
#include "platform/child_process.hpp"
#include "platform/paths.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform_node_runtime/preparation.hpp"

namespace tarvex::im_runtime {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A connector line longer than this ends its watcher: a runaway child must not fill our memory.
constexpr std::size_t max_connector_line_bytes = 1 << 20;

asio::awaitable<Result<fs::path>> resolve_im_node_executable(ImRuntimeManager& manager)
{
    auto app = manager.app();
    if (!app)
        co_return std::unexpected(AppError::runtime_unavailable("app_data_dir_unavailable"));
    auto reused = co_await platform_node_runtime::reuse_platform_node_runtime(*app);
    if (reused && *reused)
        co_return (*reused)->node_executable;
    auto prepared = co_await platform_node_runtime::prepare_platform_node_runtime(*app);
    if (!prepared)
        co_return std::unexpected(AppError::runtime_unavailable(prepared.error().message));
    co_return prepared->node_executable;
}

std::string env_text(fs::path const& path) { return utf8_lossy(path.string()); }

} // namespace

asio::awaitable<Result<bool>> has_resumable_im_accounts(ImRuntimeManager& manager)
{
    auto listed = co_await list_im_accounts(manager);
    auto accounts = CO_TRY(std::move(listed));
    for (auto const& account : accounts)
        if (is_resumable_im_account(account, std::nullopt))
            co_return true;
    co_return false;
}

asio::awaitable<Result<void>> write_connector_config(ImRuntimeManager& manager, std::optional<ImPlatform> window)
{
    auto node = co_await resolve_im_node_executable(manager);
    CO_TRY(node);
    auto data_dir = CO_TRY(manager.data_dir());
    auto home = platform::home_dir();
    if (!home)
        co_return std::unexpected(AppError::runtime_unavailable("home_dir_unavailable"));
    auto listed = co_await list_im_accounts(manager);
    ConnectorConfigInput input{std::move(data_dir), std::move(*home), manager.runtime_dir() / "tarvex-acp-bridge.mjs",
                               CO_TRY(std::move(listed)), window};
    auto const text = connector_config_text(input);
    auto path = CO_TRY(manager.config_path());
    // Whole or not at all: the connector must never read half a file.
    co_return write_file_atomically(path, text, private_file_mode);
}

asio::awaitable<Result<ConnectorSecrets>> read_connector_secrets(ImRuntimeManager& manager)
{
    auto listed = co_await list_im_accounts(manager);
    auto accounts = CO_TRY(std::move(listed));
    std::erase_if(accounts, [](ImAccount const& account) { return account.provider != connector_provider || !account.configured; });
    co_return co_await run_blocking(manager.runtime(), [&manager, &accounts]() -> Result<ConnectorSecrets> {
        ConnectorSecrets secrets;
        for (auto& account : accounts) {
            auto text = TRY(read_im_credential(manager, im_credential_ref(account.id)));
            secrets.accounts.emplace_back(std::move(account), std::move(text));
        }
        return secrets;
    });
}

asio::awaitable<Result<std::vector<std::string>>> build_cc_connect_env(ImRuntimeManager& manager,
                                                                       ConnectorSecrets const& secrets)
{
    std::map<std::string, std::string> variables;
    auto node_found = co_await resolve_im_node_executable(manager);
    auto node = CO_TRY(std::move(node_found));
    if (!node.has_parent_path())
        co_return std::unexpected(AppError::runtime_unavailable("im_runtime_node_parent_missing"));
    char const* inherited = std::getenv("PATH");
    auto search_path = connector_search_path(node.parent_path(), inherited ? std::optional<std::string_view>(inherited)
                                                                           : std::nullopt);
    variables["PATH"] = CO_TRY(std::move(search_path));
    auto const* bridge = manager.bridge();
    variables["TARVEX_IM_CAPABILITY_TOKEN"] = bridge ? bridge->capability_token : "";
    variables["TARVEX_IM_AGENT_BRIDGE_URL"] = bridge ? bridge->base_url : "";
    variables["TARVEX_CC_CONNECT_BIN"] = env_text(manager.executable_path());
    variables["TARVEX_CC_DATA_DIR"] = env_text(CO_TRY(manager.data_dir()));

    for (auto const& [account, secret_text] : secrets.accounts) {
        auto secret = parse_json(secret_text);
        if (!secret)
            co_return std::unexpected(AppError::serialization("im credential is not JSON"));
        auto const insert = [&](std::string name, std::string_view key) -> Result<void> {
            auto found = secret->is_object() ? secret->find(key) : secret->end();
            if (!secret->is_object() || found == secret->end() || !found->is_string() ||
                found->get_ref<std::string const&>().empty())
                return std::unexpected(AppError::config("im_runtime_credentials_missing"));
            variables[std::move(name)] = found->get<std::string>();
            return {};
        };
        if (account.platform == ImPlatform::Wechat) {
            CO_TRY(insert("TARVEX_CC_WEIXIN_TOKEN", "token"));
        } else if (account.platform == ImPlatform::Lark) {
            CO_TRY(insert("TARVEX_CC_FEISHU_APP_ID", "app_id"));
            CO_TRY(insert("TARVEX_CC_FEISHU_APP_SECRET", "app_secret"));
        }
    }

    // (2) The program's usual few, the desktop's XDG folders, then ours.
    std::vector<std::string_view> names;
    for (auto const name : child::runtime_environment_allow_list)
        if (name != "PATH")
            names.push_back(name);
    names.push_back("XDG_*");
    auto environment = child::allow_listed_environment(names);
    std::erase_if(environment, [&](std::string const& entry) {
        return variables.contains(entry.substr(0, entry.find('=')));
    });
    for (auto& [name, value] : variables)
        environment.push_back(name + "=" + value);
    co_return environment;
}

void set_im_setup_status(ImRuntimeManager& manager, ImPlatform platform, ImConnectionPhase phase,
                         std::optional<std::string> error_code)
{
    std::optional<fs::path> qr_path;
    {
        std::lock_guard lock(manager.setup_statuses_mutex);
        auto found = manager.setup_statuses.find(platform);
        if (found != manager.setup_statuses.end() && phase == ImConnectionPhase::WaitingForQr)
            qr_path = found->second.qr_image_path;
    }
    std::optional<std::string> data_url;
    if (qr_path)
        if (auto read = qr_image_data_url(*qr_path); read)
            data_url = std::move(*read);
    ImConnectionStatus status{platform, phase, std::move(data_url), std::move(error_code), connection_status_time_now(),
                              std::move(qr_path)};
    std::lock_guard lock(manager.setup_statuses_mutex);
    manager.setup_statuses.insert_or_assign(platform, std::move(status));
}

asio::awaitable<void> watch_cc_connect_output(std::shared_ptr<child::Child> process, child::OutputStream stream)
{
    std::string_view const source = stream == child::OutputStream::Standard ? "stdout" : "stderr";
    while (true) {
        // The connector blocks once its pipe is full, so nothing a line holds stops the reading:
        // a line over the limit is passed over (the next read gives the next line), and one that
        // is not UTF-8 is classified by its ASCII words like any other (only its hash is logged).
        auto line = co_await process->read_line(stream, max_connector_line_bytes);
        if (!line && child::is_line_over_limit(line.error())) {
            log::warn(manager_log_target, "cc-connect 输出了超过 1 MiB 的一行，已跳过",
                      {{"operation", "im.runtime.cc_connect"}, {"source", source}});
            continue;
        }
        if (!line || !*line)
            co_return;
        auto const category = classify_cc_connect_output(**line);
        auto const hash = hex_lower(sha256(**line)).substr(0, 12);
        auto const level = category == "runtime_event" ? log::Level::Debug : log::Level::Warn;
        auto const message = category == "runtime_event"     ? "cc-connect 产生本地运行日志"
                             : category == "runtime_warning" ? "cc-connect 报告本地运行警告"
                                                             : "cc-connect 报告本地运行错误";
        log::emit(level, manager_log_target, message,
                  {{"operation", "im.runtime.cc_connect"},
                   {"source", source},
                   {"output_category", category},
                   {"output_hash_prefix", hash},
                   {"output_bytes", (*line)->size()}});
    }
}

namespace {

void spawn_output_watchers(Runtime& runtime, std::shared_ptr<child::Child> const& process)
{
    for (auto const stream : {child::OutputStream::Standard, child::OutputStream::Error})
        asio::co_spawn(runtime.io(), watch_cc_connect_output(process, stream), [](std::exception_ptr thrown) {
            if (thrown)
                log::error(manager_log_target, "cc-connect 输出读取异常结束", {{"operation", "im.runtime.cc_connect"}});
        });
}

// Steps 2 to 12 of the launch, under connector_lock (1): the new connector once it has stayed up
// for the confirmation time, or none when a recorded one still runs.
asio::awaitable<Result<bool>> start_connector_locked(ImRuntimeManager& manager, std::optional<ImAuthorizationWindow> window,
                                                     ConnectorSecrets const& secrets)
{
    if (manager.connector_process) {
        auto status = manager.connector_process->process->try_wait();
        if (!status)
            co_return std::unexpected(AppError::io(IoErrorKind::Other, status.error().message()));
        if (!*status)
            co_return false;
        log::warn(manager_log_target, "cc-connect 本机接收服务已退出",
                  {{"operation", "im.runtime.cc_connect.exit"},
                   {"error_code", "im_runtime_process_exited"},
                   {"exit_code", (*status)->exit_code()}});
        manager.connector_process.reset();
    }
    std::error_code error;
    if (!fs::is_regular_file(manager.executable_path(), error))
        co_return std::unexpected(AppError::runtime_unavailable("im_runtime_not_installed"));
    if (!window) {
        auto any = co_await has_resumable_im_accounts(manager);
        if (!CO_TRY(any))
            co_return std::unexpected(AppError::config("im_runtime_allow_from_required"));
    }
    auto written = co_await write_connector_config(manager, window ? std::optional(window->platform) : std::nullopt);
    CO_TRY(written);
    auto built = co_await build_cc_connect_env(manager, secrets);
    auto environment = CO_TRY(std::move(built));
    auto config = CO_TRY(manager.config_path());
    child::ChildSpec connector;
    connector.program = manager.executable_path();
    connector.arguments = {"--config", config.string()};
    connector.working_directory = CO_TRY(manager.data_dir());
    connector.environment = std::move(environment);
    connector.standard_input = child::StreamMode::Closed;
    connector.standard_output = child::StreamMode::Pipe;
    connector.standard_error = child::StreamMode::Pipe;
    auto executor = co_await asio::this_coro::executor;
    auto started = platform::start_child(executor, connector);
    if (!started)
        co_return std::unexpected(AppError::runtime_unavailable("im_runtime_cc_connect_start_failed"));
    std::shared_ptr<child::Child> process = std::move(*started);
    spawn_output_watchers(manager.runtime(), process);

    // A connector that ends within the confirmation time answers the start at once.
    asio::steady_timer confirmation(executor, manager.timings().start_confirmation);
    auto confirmed = co_await serialized(process->wait() || confirmation.async_wait(asio::as_tuple(asio::use_awaitable)));
    (void)confirmed; // the status below tells either way
    auto status = process->try_wait();
    if (!status) {
        (void)co_await process->end_tree(manager.timings().tree_end_bound);
        co_return std::unexpected(AppError::io(IoErrorKind::Other, status.error().message()));
    }
    if (*status) {
        auto const code = (*status)->exit_code();
        log::warn(manager_log_target, "cc-connect 在启动确认前退出",
                  {{"operation", "im.runtime.cc_connect.start"},
                   {"error_code", "im_runtime_process_exited"},
                   {"exit_code", code}});
        (void)co_await process->end_tree(manager.timings().tree_end_bound);
        co_return std::unexpected(AppError::runtime_unavailable("im_runtime_cc_connect_exited:" + std::to_string(code)));
    }
    manager.connector_process = RunningConnector{std::move(process), window};
    if (auto* bridge = manager.bridge())
        bridge->authorization_window_open = window.has_value();
    co_return true;
}

} // namespace

asio::awaitable<Result<ImRuntimeStatus>> launch_im_runtime(ImRuntimeManager& manager,
                                                          std::optional<ImAuthorizationWindow> window)
{
    bool launched = false;
    // (3) The secrets before the lock.
    auto read = co_await read_connector_secrets(manager);
    auto secrets = CO_TRY(std::move(read));
    {
        auto locked = co_await manager.connector_lock.lock();
        auto guard = CO_TRY(std::move(locked));
        auto started = co_await start_connector_locked(manager, window, secrets);
        launched = CO_TRY(std::move(started));
    }
    if (launched) {
        auto stored = co_await upsert_im_runtime_state(manager, "installed", "running", std::nullopt);
        CO_TRY(stored);
        auto listed = co_await list_im_accounts(manager);
        auto accounts = CO_TRY(std::move(listed));
        for (auto const& account : accounts) {
            if (account.provider != connector_provider || account.status != "connected")
                continue;
            if (has_explicit_allow_from(account))
                set_im_setup_status(manager, account.platform, ImConnectionPhase::Connected, std::nullopt);
            else if (window && window->platform == account.platform)
                set_im_setup_status(manager, account.platform, ImConnectionPhase::NeedsAuthorization, std::nullopt);
        }
    }
    auto status = co_await read_im_runtime_status(manager);
    co_return status;
}

asio::awaitable<Result<ImRuntimeStatus>> start_im_runtime(ImRuntimeManager& manager)
{
    auto ensured = co_await ensure_im_runtime_installed(manager);
    CO_TRY(ensured);
    auto launched = co_await launch_im_runtime(manager, std::nullopt);
    if (launched)
        co_return launched;
    auto const& failure = launched.error();
    auto const code = im_runtime_start_failure_code(failure);
    (void)co_await upsert_im_runtime_state(manager, "installed", "stopped", code);
    log::warn(manager_log_target, "cc-connect 本机接收服务启动失败",
              {{"operation", "im.runtime.cc_connect.start"},
               {"error_category", app_error_kind_name(failure)},
               {"error_code", code}});
    co_return launched;
}

asio::awaitable<Result<ImRuntimeStatus>> refresh_and_start_im_runtime(ImRuntimeManager& manager)
{
    auto refreshed = co_await refresh_missing_im_credentials(manager);
    CO_TRY(refreshed);
    auto started = co_await start_im_runtime(manager);
    co_return started;
}

asio::awaitable<Result<std::vector<ImActiveProcess>>> resume_connected_im_accounts(ImRuntimeManager& manager)
{
    auto refreshed = co_await refresh_missing_im_credentials(manager);
    CO_TRY(refreshed);
    auto written = co_await write_connector_config(manager, std::nullopt);
    CO_TRY(written);
    auto any = co_await has_resumable_im_accounts(manager);
    if (!CO_TRY(any)) {
        auto stored = co_await upsert_im_runtime_state(manager, "installed", "stopped", std::nullopt);
        CO_TRY(stored);
        co_return std::vector<ImActiveProcess>{};
    }
    auto started = co_await start_im_runtime(manager);
    CO_TRY(started);
    auto read = co_await read_im_runtime_status(manager);
    auto status = CO_TRY(std::move(read));
    co_return std::move(status.active_processes);
}

asio::awaitable<void> resume_im_runtime(Manager manager)
{
    auto resumed = co_await resume_connected_im_accounts(*manager);
    if (!resumed)
        log::warn("tarvex", "已连接社媒账号的本机接收服务恢复失败",
                  {{"error_category", app_error_kind_name(resumed.error())},
                   {"operation", "desktop.startup.im_runtime.resume"}});
}

} // namespace tarvex::im_runtime

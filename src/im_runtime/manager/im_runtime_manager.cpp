// The manager's frame: its construction and watcher, its paths, the state row and the status
// read, and the stop.
//
// The connector process: none -> starting (held by the launch under connector_lock) -> running
// (recorded) -> exited (still recorded) -> none. Whoever next looks at a recorded process without
// waiting (the status read, the watcher, the launch) and finds it ended logs the exit once and
// empties the record; the stop takes the record out before it ends the process, so a stopped
// connector is never reported as a death.

#include "im_runtime/manager/im_runtime_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "im_runtime/bridge/im_agent_bridge.hpp"
#include "im_runtime/manager/im_account_store.hpp"
#include "im_runtime/manager/im_connector_install.hpp"
#include "im_runtime/manager/im_connector_launch.hpp"
#include "im_runtime/manager/im_manager_log.hpp"
#include "im_runtime/manager/im_setup_end.hpp"
#include "platform/shell/app_handle.hpp"
#include "storage/storage.hpp"

namespace tarvex::im_runtime {

namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

enum class ProcessCheck { None, Running, Exited };

struct ProcessCheckResult {
    ProcessCheck state = ProcessCheck::None;
    std::optional<ImPlatform> window;
};

// The shared process check: a non-waiting look at the recorded connector.
asio::awaitable<Result<ProcessCheckResult>> check_connector_process(ImRuntimeManager& manager)
{
    auto locked = co_await manager.connector_lock.lock();
    auto guard = CO_TRY(std::move(locked));
    if (!manager.connector_process)
        co_return ProcessCheckResult{};
    auto status = manager.connector_process->process->try_wait();
    if (!status)
        co_return std::unexpected(AppError::io(IoErrorKind::Other, status.error().message()));
    if (!*status) {
        auto const& window = manager.connector_process->window;
        co_return ProcessCheckResult{ProcessCheck::Running,
                                     window ? std::optional<ImPlatform>(window->platform) : std::nullopt};
    }
    log::warn(manager_log_target, "cc-connect 本机接收服务异常退出",
              {{"operation", "im.runtime.cc_connect.exit"},
               {"error_code", "im_runtime_process_exited"},
               {"exit_code", (*status)->exit_code()}});
    manager.connector_process.reset();
    if (auto* bridge = manager.bridge())
        bridge->authorization_window_open = false;
    co_return ProcessCheckResult{ProcessCheck::Exited, std::nullopt};
}

struct StateRow {
    std::string install_status;
    std::string process_status;
    std::optional<std::string> last_error_code;
};

asio::awaitable<Result<StateRow>> read_state_row(ImRuntimeManager& manager)
{
    std::function<Result<StateRow>(storage::Connection&)> query = [](storage::Connection& connection) -> Result<StateRow> {
        auto row = TRY(connection.query_row(
            "SELECT install_status, process_status, last_error_code FROM im_runtime_state WHERE id = 'local'"));
        if (!row)
            return std::unexpected(AppError::storage("im_runtime_state row 'local' is missing"));
        return StateRow{TRY(row->text("install_status")), TRY(row->text("process_status")),
                        TRY(row->optional_text("last_error_code"))};
    };
    auto read = co_await manager.storage().read(std::move(query));
    co_return read;
}

asio::awaitable<void> watch_im_runtime_process(std::weak_ptr<ImRuntimeManager> weak, std::chrono::milliseconds period)
{
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        asio::steady_timer timer(executor, period);
        auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (waited)
            co_return;
        auto manager = weak.lock();
        if (!manager)
            co_return;
        auto checked = co_await check_im_connector(*manager);
        if (!checked)
            log::warn(manager_log_target, "IM sidecar 健康监控检查失败",
                      {{"operation", "im.runtime.cc_connect.monitor"},
                       {"error_category", app_error_kind_name(checked.error())}});
    }
}

} // namespace

ImRuntimeManager::ImRuntimeManager(ImRuntimeParts parts, fs::path data_dir)
    : connector_lock(parts.app->runtime()), linking_lock(parts.app->runtime()), install_lock(parts.app->runtime()),
      runtime_(parts.app->runtime()), app_(parts.app), storage_(std::move(parts.storage)),
      bridge_(std::move(parts.bridge)), credentials_(std::move(parts.credentials)), timings_(parts.timings),
      data_dir_(std::move(data_dir))
{
}

Result<fs::path> ImRuntimeManager::data_dir() const
{
    TRY(ensure_private_directory(home_dir()));
    auto folder = home_dir() / "data";
    TRY(ensure_private_directory(folder));
    return folder;
}

Result<fs::path> ImRuntimeManager::config_path() const
{
    TRY(ensure_private_directory(home_dir()));
    return home_dir() / "config.toml";
}

Result<Manager> new_im_runtime_manager(ImRuntimeParts parts)
{
    auto data_dir = parts.app ? parts.app->app_data_dir() : std::nullopt;
    if (!data_dir)
        return std::unexpected(AppError::runtime_unavailable("app_data_dir_unavailable"));
    auto period = parts.timings.watch_period;
    auto& runtime = parts.app->runtime();
    auto manager = std::make_shared<ImRuntimeManager>(std::move(parts), std::move(*data_dir));
    // The watcher holds the manager weakly: it ends with the manager instead of keeping it.
    asio::co_spawn(runtime.io(), watch_im_runtime_process(manager, period), [](std::exception_ptr thrown) {
        if (thrown)
            log::error(manager_log_target, "IM sidecar 健康监控任务异常结束",
                       {{"operation", "im.runtime.cc_connect.monitor"}});
    });
    return manager;
}

// ---- State and status ----

asio::awaitable<Result<void>> execute_im_statement(ImRuntimeManager& manager, std::string sql, std::vector<json> params)
{
    auto done = co_await manager.storage().writer().exec_raw_with_params(std::move(sql), std::move(params));
    co_return done;
}

asio::awaitable<Result<void>> upsert_im_runtime_state(ImRuntimeManager& manager, std::string install_status,
                                                      std::string process_status,
                                                      std::optional<std::string> last_error_code)
{
    std::vector<json> params{install_status, process_status, std::string(pinned_upstream_commit()),
                             std::string(pinned_runtime_version),
                             last_error_code ? json(*last_error_code) : json(nullptr)};
    auto done = co_await execute_im_statement(
        manager,
        "INSERT INTO im_runtime_state (id, install_status, process_status, upstream_commit, runtime_version, "
        "last_error_code, updated_at) VALUES ('local', ?, ?, ?, ?, ?, datetime('now')) "
        "ON CONFLICT(id) DO UPDATE SET install_status = excluded.install_status, "
        "process_status = excluded.process_status, upstream_commit = excluded.upstream_commit, "
        "runtime_version = excluded.runtime_version, last_error_code = excluded.last_error_code, "
        "updated_at = excluded.updated_at",
        std::move(params));
    co_return done;
}

asio::awaitable<Result<ImRuntimeStatus>> read_im_runtime_status(ImRuntimeManager& manager)
{
    bool known = false;
    {
        std::lock_guard lock(manager.missing_credentials_mutex);
        known = manager.missing_credential_refs.has_value();
    }
    if (!known) {
        auto refreshed = co_await refresh_missing_im_credentials(manager);
        CO_TRY(refreshed);
    }
    auto stored_read = co_await read_state_row(manager);
    auto stored = CO_TRY(std::move(stored_read));

    std::string install_status = stored.install_status;
    if (install_status != "error" && install_status != "installing") {
        auto installed = co_await run_blocking(manager.runtime(), [&manager] { return is_im_runtime_installed(manager); });
        install_status = CO_TRY(installed) ? "installed" : "not_installed";
    }

    auto checked = co_await check_connector_process(manager);
    auto process = CO_TRY(std::move(checked));
    bool const running = process.state == ProcessCheck::Running;
    std::string process_status = running ? "running" : "stopped";

    auto listed = co_await list_im_accounts(manager);
    auto accounts = CO_TRY(std::move(listed));
    std::vector<ImAccount> resumable;
    for (auto& account : accounts)
        if (is_resumable_im_account(account, process.window))
            resumable.push_back(std::move(account));

    std::optional<std::string> last_error_code;
    if (running)
        last_error_code = std::nullopt;
    else if (process.state == ProcessCheck::Exited)
        last_error_code = "im_runtime_process_exited";
    else if (!resumable.empty())
        last_error_code = stored.last_error_code.value_or("im_runtime_process_not_running");
    else
        last_error_code = stored.last_error_code;

    if (process_status != stored.process_status || install_status != stored.install_status ||
        last_error_code != stored.last_error_code) {
        auto corrected = co_await upsert_im_runtime_state(manager, install_status, process_status, last_error_code);
        CO_TRY(corrected);
    }

    ImRuntimeStatus status{std::move(install_status), std::move(process_status), std::move(last_error_code), {}};
    if (running)
        for (auto const& account : resumable)
            status.active_processes.push_back({im_account_id(account.platform), account.platform});
    co_return status;
}

asio::awaitable<Result<void>> check_im_connector(ImRuntimeManager& manager)
{
    auto checked = co_await check_connector_process(manager);
    auto process = CO_TRY(std::move(checked));
    if (process.state != ProcessCheck::Exited)
        co_return Result<void>{};
    // A set-up under way (its QR code or its authorization) is not the serving connector's.
    for (auto const platform : {ImPlatform::Wechat, ImPlatform::Lark}) {
        std::optional<ImConnectionPhase> phase;
        {
            std::lock_guard lock(manager.setup_statuses_mutex);
            if (auto found = manager.setup_statuses.find(platform); found != manager.setup_statuses.end())
                phase = found->second.phase;
        }
        if (phase == ImConnectionPhase::Connecting || phase == ImConnectionPhase::NeedsAuthorization ||
            phase == ImConnectionPhase::Connected)
            set_im_setup_status(manager, platform, ImConnectionPhase::Failed, "im_runtime_process_exited");
    }
    auto stored = co_await upsert_im_runtime_state(manager, "installed", "stopped", "im_runtime_process_exited");
    co_return stored;
}

// ---- Stop ----

asio::awaitable<void> end_im_process(ImRuntimeManager& manager, std::shared_ptr<child::Child> process)
{
    (void)process->terminate();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, manager.timings().stop_wait);
    auto exiting = process->wait();
    (void)co_await serialized(std::move(exiting) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // What the process started itself, and a process that ignored the request.
    (void)co_await process->end_tree(manager.timings().tree_end_bound);
}

asio::awaitable<Result<void>> stop_im_processes(ImRuntimeManager& manager)
{
    // One hold of the map: a set-up registered meanwhile is terminated too, not merely forgotten.
    std::vector<std::pair<ImPlatform, std::shared_ptr<child::Child>>> setups;
    {
        std::lock_guard lock(manager.platform_processes_mutex);
        for (auto& [platform, process] : manager.platform_processes) {
            (void)process->terminate();
            setups.emplace_back(platform, process);
        }
        manager.platform_processes.clear();
        std::lock_guard started(manager.setup_started_mutex);
        for (auto const& setup : setups)
            manager.setup_started_at.erase(setup.first);
    }
    // Their tasks find them gone and leave their end to this stop: a set-up ended here failed.
    // The clean-up waits for the process, which could otherwise still write its configuration.
    for (auto& [platform, process] : setups) {
        co_await end_im_process(manager, process);
        co_await record_failed_im_setup(manager, platform, "im_runtime_setup_failed");
    }
    {
        auto locked = co_await manager.connector_lock.lock();
        auto guard = CO_TRY(std::move(locked));
        if (manager.connector_process) {
            auto process = std::move(manager.connector_process->process);
            manager.connector_process.reset();
            co_await end_im_process(manager, std::move(process));
        }
        if (auto* bridge = manager.bridge())
            bridge->authorization_window_open = false;
    }
    auto stored = co_await upsert_im_runtime_state(manager, "installed", "stopped", std::nullopt);
    co_return stored;
}

asio::awaitable<Result<ImRuntimeStatus>> stop_im_runtime(ImRuntimeManager& manager)
{
    auto stopped = co_await stop_im_processes(manager);
    CO_TRY(stopped);
    auto status = co_await read_im_runtime_status(manager);
    co_return status;
}

} // namespace tarvex::im_runtime

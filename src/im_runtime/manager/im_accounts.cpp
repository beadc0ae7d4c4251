// The IM accounts: their connection status, linking through the connector's QR set-up and the
// saving of its result, unlinking, the allowed sender, authorization windows, and the storage
// consent with the migration receipts.
//
// (1) linking_lock spans a linking command from its look at the running set-ups to the
//     registration of its own, so two commands never both start a set-up.
// (2) A linking task acts on its platform's entries only while they are still its own (the
//     handle it was given): a newer set-up of the platform is never forgotten or overwritten.
//     Whoever else takes a set-up out (a newer set-up, an unlink, the stop) tells its end,
//     which im_setup_end.cpp holds.

#include "im_runtime/manager/im_accounts.hpp"

#include <boost/asio/as_tuple.hpp>

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "im_runtime/manager/im_account_store.hpp"
#include "im_runtime/manager/im_connector_install.hpp"
#include "im_runtime/manager/im_connector_launch.hpp"
#include "im_runtime/manager/im_manager_log.hpp"
#include "im_runtime/manager/im_runtime_manager.hpp"
#include "im_runtime/manager/im_setup_end.hpp"
#include "platform/child_process.hpp"

namespace tarvex::im_runtime {

namespace fs = std::filesystem;

namespace {

// Begin-authorization steps 1 to 11, shared by the command and the linking task.
asio::awaitable<Result<ImConnectionStatus>> run_begin_authorization(ImRuntimeManager& manager, ImPlatform platform);

asio::awaitable<void> expire_im_authorization_window(std::weak_ptr<ImRuntimeManager> weak, ImAuthorizationWindow window,
                                                    std::chrono::steady_clock::duration length);

// What a set-up process's end says: none for success, else the failure code. Each look holds the
// manager, the waits between them do not; a manager gone meanwhile ends the wait (and its caller
// finds it gone too).
asio::awaitable<std::optional<std::string>> await_setup_end(std::weak_ptr<ImRuntimeManager> weak,
                                                            std::shared_ptr<child::Child> process)
{
    auto const started = std::chrono::steady_clock::now();
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        std::chrono::milliseconds poll{};
        {
            Manager manager = weak.lock();
            if (!manager)
                co_return std::nullopt;
            if (std::chrono::steady_clock::now() - started > manager->timings().setup_limit) {
                co_await end_im_process(*manager, process);
                co_return "im_runtime_setup_timed_out";
            }
            poll = manager->timings().setup_poll;
        }
        auto status = process->try_wait();
        if (!status)
            co_return "im_runtime_setup_process_failed";
        if (*status)
            co_return (*status)->success() ? std::nullopt : std::optional<std::string>("im_runtime_setup_failed");
        asio::steady_timer pause(executor, poll);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// The set-up's wait holds the manager weakly, as the authorization window's expiry does: a
// set-up still running at exit must not make the manager's last owner a timer that the io
// context's shutdown destroys.
asio::awaitable<void> complete_im_account_setup(std::weak_ptr<ImRuntimeManager> weak, ImPlatform platform,
                                                std::shared_ptr<child::Child> process)
{
    auto code = co_await await_setup_end(weak, process);
    Manager manager = weak.lock();
    if (!manager)
        co_return;
    // (2) A set-up no longer registered was taken off by whoever ended it (a stale set-up's
    // replacement, an unlink, the stop): its end is theirs to tell, not this task's, which
    // would otherwise mark the platform failed over the set-up that replaced it.
    bool own = false;
    {
        std::lock_guard lock(manager->platform_processes_mutex);
        auto found = manager->platform_processes.find(platform);
        if (found != manager->platform_processes.end() && found->second == process) {
            own = true;
            manager->platform_processes.erase(found);
            std::lock_guard started(manager->setup_started_mutex);
            manager->setup_started_at.erase(platform);
        }
    }
    if (!own)
        co_return;
    if (code) {
        co_await record_failed_im_setup(*manager, platform, std::move(*code));
        co_return;
    }
    set_im_setup_status(*manager, platform, ImConnectionPhase::Connecting, std::nullopt);
    auto applied = co_await apply_im_account_setup(*manager, platform);
    co_await clean_up_after_setup(*manager, platform);
    if (!applied) {
        set_im_setup_status(*manager, platform, ImConnectionPhase::Failed,
                            std::string(app_error_kind_name(applied.error())));
        co_return;
    }
    auto authorized = co_await run_begin_authorization(*manager, platform);
    if (authorized)
        set_im_setup_status(*manager, platform, ImConnectionPhase::NeedsAuthorization, std::nullopt);
    else
        set_im_setup_status(*manager, platform, ImConnectionPhase::Failed, im_runtime_start_failure_code(authorized.error()));
}

// Stops the connector when one is recorded.
asio::awaitable<Result<void>> stop_if_running(ImRuntimeManager& manager)
{
    bool recorded = false;
    {
        auto locked = co_await manager.connector_lock.lock();
        auto guard = CO_TRY(std::move(locked));
        recorded = manager.connector_process.has_value();
    }
    if (!recorded)
        co_return Result<void>{};
    auto stopped = co_await stop_im_runtime(manager);
    CO_TRY(stopped);
    co_return Result<void>{};
}

asio::awaitable<Result<ImConnectionStatus>> run_begin_authorization(ImRuntimeManager& manager, ImPlatform platform)
{
    CO_TRY(ensure_im_platform_enabled(platform));
    auto refreshed = co_await refresh_missing_im_credentials(manager);
    CO_TRY(refreshed);
    auto ensured = co_await ensure_im_runtime_installed(manager);
    CO_TRY(ensured);
    auto listed = co_await list_im_accounts(manager);
    auto account = find_connected_im_account(CO_TRY(std::move(listed)), platform);
    if (!account)
        co_return std::unexpected(AppError::config("im_runtime_account_not_connected"));
    if (!has_explicit_allow_from(*account)) {
        auto stopped = co_await stop_if_running(manager);
        CO_TRY(stopped);
        ImAuthorizationWindow window{platform, new_uuid_v4()};
        auto launched = co_await launch_im_runtime(manager, window);
        CO_TRY(launched);
        set_im_setup_status(manager, platform, ImConnectionPhase::NeedsAuthorization, std::nullopt);
        asio::co_spawn(manager.runtime().io(), expire_im_authorization_window(manager.weak_from_this(), window,
                                                                      manager.timings().authorization_window),
                       [](std::exception_ptr thrown) {
                           if (thrown)
                               log::error(manager_log_target, "cc-connect 身份获取窗口任务异常结束",
                                          {{"operation", "im.runtime.cc_connect.authorization_expire"}});
                       });
    }
    auto status = co_await read_im_connection_status(manager, platform);
    co_return status;
}

asio::awaitable<Result<void>> close_window(ImRuntimeManager& manager, ImAuthorizationWindow const& window)
{
    auto listed = co_await list_im_accounts(manager);
    auto accounts = CO_TRY(std::move(listed));
    auto found = std::ranges::find_if(accounts, [&](ImAccount const& account) {
        return account.platform == window.platform && account.provider == connector_provider &&
               account.status == "connected";
    });
    if (found == accounts.end() || has_explicit_allow_from(*found))
        co_return Result<void>{};
    auto stopped = co_await stop_im_runtime(manager);
    CO_TRY(stopped);
    auto any = co_await has_resumable_im_accounts(manager);
    if (CO_TRY(any)) {
        auto started = co_await refresh_and_start_im_runtime(manager);
        CO_TRY(started);
    }
    set_im_setup_status(manager, window.platform, ImConnectionPhase::NeedsAuthorization, std::nullopt);
    co_return Result<void>{};
}

// The wait holds the manager weakly: a window still open at exit must not make the manager's
// last owner a timer that the io context's shutdown destroys, after the channels its runs use.
asio::awaitable<void> expire_im_authorization_window(std::weak_ptr<ImRuntimeManager> weak, ImAuthorizationWindow window,
                                                    std::chrono::steady_clock::duration length)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, length);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    Manager manager = weak.lock();
    if (!manager)
        co_return;
    bool open = false;
    {
        auto locked = co_await manager->connector_lock.lock();
        if (!locked)
            co_return;
        open = manager->connector_process && manager->connector_process->window == window;
    }
    if (!open)
        co_return;
    auto closed = co_await close_window(*manager, window);
    if (!closed)
        log::warn(manager_log_target, "cc-connect 身份获取窗口关闭失败",
                  {{"operation", "im.runtime.cc_connect.authorization_expire"},
                   {"error_category", app_error_kind_name(closed.error())}});
}

// Steps 4 to 18 of the linking command, under linking_lock (1).
asio::awaitable<Result<ImConnectionStatus>> connect_locked(ImRuntimeManager& manager, ImPlatform platform,
                                                         ConnectorSecrets const& secrets)
{
    enum class Running { None, OtherPlatform, Fresh, Stale };
    auto running = Running::None;
    std::shared_ptr<child::Child> stale;
    {
        std::lock_guard lock(manager.platform_processes_mutex);
        for (auto const& [other, process] : manager.platform_processes)
            if (other != platform)
                running = Running::OtherPlatform;
        auto found = manager.platform_processes.find(platform);
        if (running == Running::None && found != manager.platform_processes.end()) {
            std::lock_guard started(manager.setup_started_mutex);
            auto at = manager.setup_started_at.find(platform);
            bool const is_stale = at != manager.setup_started_at.end() &&
                                  std::chrono::steady_clock::now() - at->second > manager.timings().setup_stale;
            running = is_stale ? Running::Stale : Running::Fresh;
            if (is_stale) {
                stale = found->second;
                manager.platform_processes.erase(found);
                manager.setup_started_at.erase(at);
            }
        }
    }
    if (running == Running::OtherPlatform)
        co_return std::unexpected(AppError::invalid_input("im_runtime_other_setup_in_progress"));
    if (running == Running::Fresh) {
        auto status = co_await read_im_connection_status(manager, platform);
        co_return status;
    }
    if (stale)
        co_await end_im_process(manager, stale);
    auto ensured = co_await ensure_im_runtime_installed(manager);
    CO_TRY(ensured);
    {
        auto locked = co_await manager.connector_lock.lock();
        auto guard = CO_TRY(std::move(locked));
        if (manager.connector_process && manager.connector_process->window)
            co_return std::unexpected(AppError::invalid_input("im_runtime_authorization_in_progress"));
    }
    auto stopped = co_await stop_if_running(manager);
    CO_TRY(stopped);
    auto written = co_await write_connector_config(manager, std::nullopt);
    CO_TRY(written);
    auto data_dir = CO_TRY(manager.data_dir());
    auto const qr_path = qr_image_path(data_dir, platform);
    std::error_code ignored;
    fs::remove(qr_path, ignored);
    auto config = CO_TRY(manager.config_path());
    auto built = co_await build_cc_connect_env(manager, secrets);
    child::ChildSpec setup_child;
    setup_child.program = manager.executable_path();
    setup_child.arguments = {std::string(connector_platform_name(platform)), "setup", "--project", "tarvex", "--config",
                      config.string(), "--qr-image", qr_path.string()};
    setup_child.working_directory = data_dir;
    setup_child.environment = CO_TRY(std::move(built));
    auto executor = co_await asio::this_coro::executor;
    auto started = platform::start_child(executor, setup_child);
    if (!started)
        co_return std::unexpected(AppError::runtime_unavailable("im_runtime_setup_start_failed"));
    std::shared_ptr<child::Child> process = std::move(*started);
    {
        std::lock_guard lock(manager.platform_processes_mutex);
        manager.platform_processes.insert_or_assign(platform, process);
        std::lock_guard started_lock(manager.setup_started_mutex);
        manager.setup_started_at.insert_or_assign(platform, std::chrono::steady_clock::now());
    }
    ImConnectionStatus status{platform, ImConnectionPhase::WaitingForQr, std::nullopt, std::nullopt,
                              connection_status_time_now(), qr_path};
    {
        std::lock_guard lock(manager.setup_statuses_mutex);
        manager.setup_statuses.insert_or_assign(platform, status);
    }
    asio::co_spawn(manager.runtime().io(), complete_im_account_setup(manager.weak_from_this(), platform, process),
                   [](std::exception_ptr thrown) {
                       if (thrown)
                           log::error(manager_log_target, "IM 账号设置任务异常结束",
                                      {{"operation", "im.connection.connect"}});
                   });
    co_return status;
}

} // namespace

asio::awaitable<Result<ImConnectionStatus>> read_im_connection_status(ImRuntimeManager& manager, ImPlatform platform)
{
    CO_TRY(ensure_im_platform_enabled(platform));
    std::optional<ImConnectionStatus> entry;
    {
        std::lock_guard lock(manager.setup_statuses_mutex);
        if (auto found = manager.setup_statuses.find(platform); found != manager.setup_statuses.end())
            entry = found->second;
    }
    if (entry && entry->phase == ImConnectionPhase::WaitingForQr) {
        if (entry->qr_image_path) {
            auto read = qr_image_data_url(*entry->qr_image_path);
            auto data_url = CO_TRY(std::move(read));
            if (data_url) {
                entry->qr_image_data_url = std::move(data_url);
                entry->updated_at = connection_status_time_now();
            }
        }
        co_return std::move(*entry);
    }
    if (entry && (entry->phase == ImConnectionPhase::Authorizing || entry->phase == ImConnectionPhase::Connecting))
        co_return std::move(*entry);

    auto runtime_read = co_await read_im_runtime_status(manager);
    auto runtime_status = CO_TRY(std::move(runtime_read));
    auto listed = co_await list_im_accounts(manager);
    auto accounts = CO_TRY(std::move(listed));
    auto account = std::ranges::find_if(accounts, [&](ImAccount const& candidate) {
        return candidate.platform == platform && candidate.provider == connector_provider;
    });
    ImAccount const* found = account == accounts.end() ? nullptr : &*account;
    bool const active = std::ranges::any_of(runtime_status.active_processes,
                                            [&](ImActiveProcess const& process) { return process.platform == platform; });
    auto const phase = derive_im_connection_phase(found, active);
    std::optional<std::string> entry_code;
    {
        std::lock_guard lock(manager.setup_statuses_mutex);
        if (auto stored = manager.setup_statuses.find(platform); stored != manager.setup_statuses.end())
            entry_code = stored->second.error_code;
    }
    std::optional<std::string> error_code;
    if (phase == ImConnectionPhase::Failed) {
        if (found && found->last_error_code)
            error_code = found->last_error_code;
        else if (entry_code)
            error_code = entry_code;
        else if (runtime_status.last_error_code)
            error_code = runtime_status.last_error_code;
        else
            error_code = "im_runtime_process_not_running";
    }
    co_return ImConnectionStatus{platform, phase, std::nullopt, std::move(error_code), connection_status_time_now(),
                                 std::nullopt};
}

asio::awaitable<Result<ImConnectionStatus>> connect_im_account(ImRuntimeManager& manager, ImPlatform platform)
{
    CO_TRY(ensure_im_platform_enabled(platform));
    auto refreshed = co_await refresh_missing_im_credentials(manager);
    CO_TRY(refreshed);
    // (1) The secrets the set-up's environment carries, before the lock: a credential store that
    // does not answer holds this command, not the next.
    auto read = co_await read_connector_secrets(manager);
    auto secrets = CO_TRY(std::move(read));
    auto locked = co_await manager.linking_lock.lock();
    auto guard = CO_TRY(std::move(locked));
    auto connected = co_await connect_locked(manager, platform, secrets);
    co_return connected;
}

asio::awaitable<Result<void>> apply_im_account_setup(ImRuntimeManager& manager, ImPlatform platform)
{
    auto path = CO_TRY(manager.config_path());
    auto text = read_file_bytes(path);
    if (!text)
        co_return std::unexpected(AppError::io_from_errno(text.error().value()));
    auto options = CO_TRY(read_setup_options(*text, platform));
    auto const id = im_account_id(platform);
    auto const reference = im_credential_ref(id);
    std::string secret;
    try {
        secret = options.secrets.dump();
    } catch (json::exception const& error) {
        co_return std::unexpected(AppError::serialization(error.what()));
    }
    // The new secret and row first: a failure later never loses the account linked before.
    auto written = co_await run_blocking(manager.runtime(), [&] { return write_im_credential(manager, reference, secret); });
    CO_TRY(written);
    {
        std::lock_guard lock(manager.missing_credentials_mutex);
        if (manager.missing_credential_refs)
            manager.missing_credential_refs->erase(reference);
    }
    auto const display_name = platform == ImPlatform::Wechat ? "微信" : platform == ImPlatform::Lark ? "飞书" : "";
    std::vector<json> upserted_params{id, std::string(im_platform_wire_name(platform)), std::string(connector_provider), display_name, options.settings.dump(), reference};
    auto upserted = co_await execute_im_statement(manager, "INSERT INTO im_accounts (id, platform, provider, display_name_masked, config_json, credential_ref, status, "
        "last_connected_at, last_error_code) VALUES (?, ?, ?, ?, ?, ?, 'connected', datetime('now'), NULL) "
        "ON CONFLICT(id) DO UPDATE SET provider = excluded.provider, "
        "display_name_masked = excluded.display_name_masked, config_json = excluded.config_json, "
        "credential_ref = excluded.credential_ref, status = 'connected', last_connected_at = datetime('now'), "
        "last_error_code = NULL, updated_at = datetime('now')", std::move(upserted_params));
    CO_TRY(upserted);
    std::vector<json> others_read_params{std::string(im_platform_wire_name(platform)), std::string(connector_provider)};
    auto others_read = co_await query_rows(manager, "SELECT id, credential_ref FROM im_accounts WHERE platform = ? AND provider <> ?", std::move(others_read_params));
    auto others = CO_TRY(std::move(others_read));
    for (auto const& row : others) {
        auto other_ref = CO_TRY(row.optional_text("credential_ref"));
        if (!other_ref)
            continue;
        auto deleted = co_await run_blocking(manager.runtime(), [&] { return delete_im_credential(manager, *other_ref); });
        CO_TRY(deleted);
    }
    std::vector<json> removed_params{std::string(im_platform_wire_name(platform)), std::string(connector_provider)};
    auto removed = co_await execute_im_statement(manager, "DELETE FROM im_accounts WHERE platform = ? AND provider <> ?", std::move(removed_params));
    CO_TRY(removed);
    auto rewritten = co_await write_connector_config(manager, std::nullopt);
    co_return rewritten;
}

asio::awaitable<Result<ImConnectionStatus>> disconnect_im_account(ImRuntimeManager& manager, ImPlatform platform)
{
    CO_TRY(ensure_im_platform_enabled(platform));
    {
        std::lock_guard lock(manager.platform_processes_mutex);
        if (auto found = manager.platform_processes.find(platform); found != manager.platform_processes.end()) {
            (void)found->second->terminate();
            manager.platform_processes.erase(found);
        }
    }
    {
        std::lock_guard lock(manager.setup_started_mutex);
        manager.setup_started_at.erase(platform);
    }
    auto stopped = co_await stop_if_running(manager);
    CO_TRY(stopped);
    auto const id = im_account_id(platform);
    std::vector<json> read_params{id};
    auto read = co_await query_rows(manager, "SELECT credential_ref FROM im_accounts WHERE id = ?", std::move(read_params));
    auto rows = CO_TRY(std::move(read));
    std::optional<std::string> reference;
    if (!rows.empty())
        reference = CO_TRY(rows.front().optional_text("credential_ref"));
    // The secret before the row: a failed deletion leaves the row, through which it is found again.
    if (reference) {
        auto deleted = co_await run_blocking(manager.runtime(), [&] { return delete_im_credential(manager, *reference); });
        CO_TRY(deleted);
        std::lock_guard lock(manager.missing_credentials_mutex);
        if (manager.missing_credential_refs)
            manager.missing_credential_refs->erase(*reference);
    }
    std::vector<json> removed_params{id};
    auto removed = co_await execute_im_statement(manager, "DELETE FROM im_accounts WHERE id = ?", std::move(removed_params));
    CO_TRY(removed);
    auto rewritten = co_await write_connector_config(manager, std::nullopt);
    CO_TRY(rewritten);
    auto any = co_await has_resumable_im_accounts(manager);
    if (CO_TRY(any)) {
        auto started = co_await refresh_and_start_im_runtime(manager);
        CO_TRY(started);
    }
    ImConnectionStatus status{platform, ImConnectionPhase::Disconnected, std::nullopt, std::nullopt,
                              connection_status_time_now(), std::nullopt};
    {
        std::lock_guard lock(manager.setup_statuses_mutex);
        manager.setup_statuses.insert_or_assign(platform, status);
    }
    co_return status;
}

asio::awaitable<Result<ImConnectionStatus>> set_im_allow_from(ImRuntimeManager& manager, ImSetAllowFromRequest request)
{
    auto const platform = request.platform;
    CO_TRY(ensure_im_platform_enabled(platform));
    auto refreshed = co_await refresh_missing_im_credentials(manager);
    CO_TRY(refreshed);
    auto sender = CO_TRY(validate_im_allow_from(request.user_id));
    auto listed = co_await list_im_accounts(manager);
    auto account = find_connected_im_account(CO_TRY(std::move(listed)), platform);
    if (!account)
        co_return std::unexpected(AppError::config("im_runtime_account_not_connected"));
    json config = account->config.is_object() ? account->config : json::object();
    config["allow_from"] = sender;
    auto stopped = co_await stop_if_running(manager);
    CO_TRY(stopped);
    std::vector<json> updated_params{config.dump(), im_account_id(platform), std::string(connector_provider)};
    auto updated = co_await execute_im_statement(manager, "UPDATE im_accounts SET config_json = ?, last_error_code = NULL, updated_at = datetime('now') "
        "WHERE id = ? AND provider = ?", std::move(updated_params));
    CO_TRY(updated);
    auto rewritten = co_await write_connector_config(manager, std::nullopt);
    CO_TRY(rewritten);
    auto started = co_await refresh_and_start_im_runtime(manager);
    CO_TRY(started);
    set_im_setup_status(manager, platform, ImConnectionPhase::Connected, std::nullopt);
    auto status = co_await read_im_connection_status(manager, platform);
    co_return status;
}

asio::awaitable<Result<ImConnectionStatus>> begin_im_authorization(ImRuntimeManager& manager, ImPlatform platform)
{
    auto status = co_await run_begin_authorization(manager, platform);
    co_return status;
}

// ---- Storage consent and migration receipts ----

asio::awaitable<Result<void>> set_im_storage_consent(ImRuntimeManager& manager, ImStorageConsent consent)
{
    if (consent.retention_days && *consent.retention_days != 7 && *consent.retention_days != 30 &&
        *consent.retention_days != 90)
        co_return std::unexpected(AppError::invalid_input("im_retention_invalid"));
    std::vector<json> done_params{consent.raw_message_storage_enabled, consent.retention_days ? json(*consent.retention_days) : json(nullptr)};
    auto done = co_await execute_im_statement(manager, "UPDATE im_storage_consent SET raw_message_storage_enabled = ?, retention_days = ?, "
        "updated_at = datetime('now') WHERE id = 'local'", std::move(done_params));
    co_return done;
}

asio::awaitable<Result<ImStorageConsent>> get_im_storage_consent(ImRuntimeManager& manager)
{
    auto read = co_await query_rows(manager,
                                    "SELECT raw_message_storage_enabled, retention_days FROM im_storage_consent "
                                    "WHERE id = 'local'");
    auto rows = CO_TRY(std::move(read));
    if (rows.size() != 1)
        co_return std::unexpected(AppError::storage("im_storage_consent row 'local' is missing"));
    ImStorageConsent consent;
    consent.raw_message_storage_enabled = CO_TRY(rows.front().integer("raw_message_storage_enabled")) != 0;
    consent.retention_days = CO_TRY(rows.front().optional_integer("retention_days"));
    co_return consent;
}

asio::awaitable<Result<std::vector<ImMigrationReceipt>>> list_im_migration_receipts(ImRuntimeManager& manager)
{
    auto read = co_await query_rows(manager,
                                    "SELECT id, source, account_count, thread_count, message_event_count, outbox_count, "
                                    "requires_rebind, created_at FROM im_migration_receipts ORDER BY created_at DESC");
    auto rows = CO_TRY(std::move(read));
    std::vector<ImMigrationReceipt> receipts;
    for (auto const& row : rows) {
        ImMigrationReceipt receipt;
        receipt.id = CO_TRY(row.text("id"));
        receipt.source = CO_TRY(row.text("source"));
        receipt.account_count = CO_TRY(row.integer("account_count"));
        receipt.thread_count = CO_TRY(row.integer("thread_count"));
        receipt.message_event_count = CO_TRY(row.integer("message_event_count"));
        receipt.outbox_count = CO_TRY(row.integer("outbox_count"));
        receipt.requires_rebind = CO_TRY(row.integer("requires_rebind")) != 0;
        receipt.created_at = CO_TRY(row.text("created_at"));
        receipts.push_back(std::move(receipt));
    }
    co_return receipts;
}

} // namespace tarvex::im_runtime
